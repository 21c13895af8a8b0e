// libFuzzer target for writing records: the input builds a record of any
// type (any bytes in its texts, any integers, lists of any length up to a
// few elements), which is written and read back. What is read must be the
// record written, its texts made well-formed as the writer makes them, and
// the text written must be what nlohmann's writer, the one the link wrote
// records with before, writes for the same record: the parent gets the same
// bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/ipc/records.h"

namespace {

using namespace tessaryn::ipc;

constexpr std::size_t kMaxText = 64;
constexpr std::size_t kMaxElements = 6;

// What a text reads back as once written: nlohmann writes each ill-formed
// UTF-8 sequence as U+FFFD, and reads back what it wrote.
std::string WellFormed(const std::string& text) {
  const std::string written = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(written).get<std::string>();
}

// Fills a record from the input and, beside it, the record that reading its
// text back must give.
class Maker {
 public:
  explicit Maker(FuzzedDataProvider& in) : in_(in) {}

  void Text(std::string& written, std::string& read) {
    written = in_.ConsumeRandomLengthString(kMaxText);
    read = WellFormed(written);
  }
  void Int(std::int64_t& written, std::int64_t& read) { written = read = in_.ConsumeIntegral<std::int64_t>(); }
  void Bool(bool& written, bool& read) { written = read = in_.ConsumeBool(); }
  template <typename T>
  void List(std::vector<T>& written, std::vector<T>& read) {
    const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, kMaxElements);
    written.resize(n);
    read.resize(n);
    for (std::size_t i = 0; i < n; ++i) Fill(written[i], read[i]);
  }

  void Fill(std::string& w, std::string& r) { Text(w, r); }
  void Fill(DataJson_Empty& w, DataJson_Empty& r) { Int(w.Placeholder, r.Placeholder); }
  void Fill(DataJson_Cookie& w, DataJson_Cookie& r) {
    Text(w.Name, r.Name);
    Text(w.Value, r.Value);
    Text(w.Path, r.Path);
    Text(w.Domain, r.Domain);
    Int(w.Expires, r.Expires);
    Int(w.MaxAge, r.MaxAge);
    Bool(w.Secure, r.Secure);
    Bool(w.HttpOnly, r.HttpOnly);
    Int(w.SameSite, r.SameSite);
  }
  void Fill(DataJson_UpdateUserToken& w, DataJson_UpdateUserToken& r) {
    Text(w.Domain, r.Domain);
    Text(w.DeviceId, r.DeviceId);
    Text(w.Version, r.Version);
    Int(w.Build, r.Build);
    Bool(w.Logout, r.Logout);
    List(w.Cookie, r.Cookie);
  }
  void Fill(DataJson_CompanyInfo& w, DataJson_CompanyInfo& r) {
    Text(w.Code, r.Code);
    Text(w.Name, r.Name);
    Text(w.Domain, r.Domain);
    Text(w.SoftwarePublicKey, r.SoftwarePublicKey);
    List(w.SelfSignedCA, r.SelfSignedCA);
    Bool(w.EnableSoftwarePublicKey, r.EnableSoftwarePublicKey);
    Bool(w.EnableSelfSignedCA, r.EnableSelfSignedCA);
  }
  void Fill(DataJson_AlarmSoftware& w, DataJson_AlarmSoftware& r) {
    Text(w.SoftwareID, r.SoftwareID);
    Text(w.SoftwareName, r.SoftwareName);
    Text(w.Publisher, r.Publisher);
    Bool(w.ShouldInstall, r.ShouldInstall);
    Int(w.Level, r.Level);
  }
  void Fill(DataJson_SoftwareAlarm& w, DataJson_SoftwareAlarm& r) {
    Bool(w.IsActive, r.IsActive);
    Int(w.EventType, r.EventType);
    List(w.Softwares, r.Softwares);
  }
  void Fill(DataJson_AlarmProcess& w, DataJson_AlarmProcess& r) {
    Text(w.Name, r.Name);
    Text(w.Signature, r.Signature);
    Bool(w.ShouldInstall, r.ShouldInstall);
    Int(w.Level, r.Level);
  }
  void Fill(DataJson_ProcessAlarm& w, DataJson_ProcessAlarm& r) {
    Bool(w.IsActive, r.IsActive);
    List(w.Processes, r.Processes);
  }
  void Fill(DataJson_CallChildOut& w, DataJson_CallChildOut& r) {
    Text(w.ReturnMessage, r.ReturnMessage);
    Text(w.ReturnData, r.ReturnData);
  }

 private:
  FuzzedDataProvider& in_;
};

template <typename T>
void RoundTrip(Maker& maker, std::uint16_t eventType) {
  T written{};
  T read{};
  maker.Fill(written, read);
  const std::string text = ToJson(Record(written));
  auto back = DecodeRecord(eventType, text);
  if (!back || !(*back == Record(read))) __builtin_trap();
  // Canonical in nlohmann's form: members in the order written, the same
  // escapes and numbers.
  const auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || parsed.dump() != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Maker maker(in);
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      RoundTrip<DataJson_Empty>(maker, Event_ChildToParent_Heartbeat);
      break;
    case 1:
      RoundTrip<DataJson_UpdateUserToken>(maker, Event_ParentToChild_UpdateUserToken);
      break;
    case 2:
      RoundTrip<DataJson_CompanyInfo>(maker, Event_ParentToChild_UpdateCompanyInfo);
      break;
    case 3:
      RoundTrip<DataJson_SoftwareAlarm>(maker, Event_ParentToChild_SoftwareAlarm);
      break;
    case 4:
      RoundTrip<DataJson_ProcessAlarm>(maker, Event_ParentToChild_ProcessAlarm);
      break;
    default:
      RoundTrip<DataJson_CallChildOut>(maker, Event_ParentToChild_CallChildOut);
      break;
  }
  return 0;
}
