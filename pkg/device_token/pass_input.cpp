#include "pkg/device_token/pass_input.h"

#include <utility>

#include "lib/passproc/wire.h"

namespace tessaryn::device_token {
namespace {

using passproc::FieldReader;
using passproc::FieldWriter;

// Reads the fields of `reader` in order into `out...`, stopping at the first
// error.
struct Reading {
  FieldReader& in;
  errs::Status status;

  void Text(std::string& out) {
    if (!status) return;
    auto v = in.Text();
    if (!v) {
      status = errs::Fail(v.error());
      return;
    }
    out = std::move(*v);
  }
  void Texts(std::vector<std::string>& out) {
    if (!status) return;
    auto v = in.Texts();
    if (!v) {
      status = errs::Fail(v.error());
      return;
    }
    out = std::move(*v);
  }
  std::uint64_t Number() {
    if (!status) return 0;
    auto v = in.Number();
    if (!v) {
      status = errs::Fail(v.error());
      return 0;
    }
    return *v;
  }
};

constexpr std::uint64_t kMaxLevel = static_cast<std::uint64_t>(logformat::Level::kTrace);

}  // namespace

std::string EncodeInput(const PassInput& input) {
  FieldWriter w;
  w.Text(input.context.Domain);
  w.Text(input.context.DeviceID);
  w.Text(input.context.TessarynVersion);
  w.Number(static_cast<std::uint64_t>(input.context.TessarynBuild));
  w.Number(input.context.IsLogin ? 1 : 0);
  w.Texts(input.company.SelfSignedCA);
  w.Number(input.company.EnableSelfSignedCA ? 1 : 0);
  w.Text(input.host.hostName);
  w.Text(input.host.deviceName);
  w.Text(input.host.osPrettyName);
  w.Text(input.host.manufacturer);
  w.Text(input.host.productName);
  w.Text(input.host.serialNumber);
  w.Text(input.request.url);
  w.Texts(input.request.headers);
  const auto secrets = input.request.secrets.Values();
  w.Texts(std::vector<std::string>(secrets.begin(), secrets.end()));
  w.Texts(input.trustedCA);
  w.Number(input.reportTrustProblems ? 1 : 0);
  w.Text(input.shieldTarget);
  w.Number(static_cast<std::uint64_t>(input.callTimeout.count()));
  return w.Take();
}

errs::Result<PassInput> DecodeInput(std::string_view payload) {
  FieldReader reader(payload, kMaxText, kMaxListItems);
  Reading r{reader, {}};
  PassInput in;
  r.Text(in.context.Domain);
  r.Text(in.context.DeviceID);
  r.Text(in.context.TessarynVersion);
  in.context.TessarynBuild = static_cast<std::int64_t>(r.Number());
  in.context.IsLogin = r.Number() != 0;
  r.Texts(in.company.SelfSignedCA);
  in.company.EnableSelfSignedCA = r.Number() != 0;
  r.Text(in.host.hostName);
  r.Text(in.host.deviceName);
  r.Text(in.host.osPrettyName);
  r.Text(in.host.manufacturer);
  r.Text(in.host.productName);
  r.Text(in.host.serialNumber);
  r.Text(in.request.url);
  r.Texts(in.request.headers);
  std::vector<std::string> secrets;
  r.Texts(secrets);
  in.request.secrets = logsafe::Secrets(std::move(secrets));
  r.Texts(in.trustedCA);
  in.reportTrustProblems = r.Number() != 0;
  r.Text(in.shieldTarget);
  const std::uint64_t timeout = r.Number();
  if (!r.status) return errs::Fail(r.status.error());
  if (auto end = reader.End(); !end) return errs::Fail(end.error());
  // A day is far beyond any call's limit.
  if (timeout > 86'400'000) return errs::Fail(errs::Error::New("malformed pass data"));
  in.callTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout));
  return in;
}

std::string EncodeJudgeInput(const std::vector<std::string>& texts) {
  FieldWriter w;
  w.Texts(texts);
  return w.Take();
}

errs::Result<std::vector<std::string>> DecodeJudgeInput(std::string_view payload) {
  FieldReader reader(payload, kMaxText, kMaxListItems);
  Reading r{reader, {}};
  std::vector<std::string> texts;
  r.Texts(texts);
  if (!r.status) return errs::Fail(r.status.error());
  if (auto end = reader.End(); !end) return errs::Fail(end.error());
  return texts;
}

std::string EncodeVerdicts(const std::vector<remote::CAVerdict>& verdicts) {
  FieldWriter w;
  w.Number(verdicts.size());
  for (const remote::CAVerdict& v : verdicts) {
    w.Number(v.certificates);
    w.Number(v.badBlocks.size());
    for (const std::size_t b : v.badBlocks) w.Number(b);
  }
  return w.Take();
}

errs::Result<std::vector<remote::CAVerdict>> DecodeVerdicts(std::string_view payload, std::size_t texts) {
  const errs::Error malformed = errs::Error::New("malformed pass data");
  FieldReader reader(payload, kMaxText, kMaxListItems);
  Reading r{reader, {}};
  if (r.Number() != texts || !r.status) return errs::Fail(r.status ? malformed : r.status.error());
  std::vector<remote::CAVerdict> out(texts);
  for (remote::CAVerdict& v : out) {
    v.certificates = r.Number();
    const std::uint64_t bad = r.Number();
    if (!r.status) return errs::Fail(r.status.error());
    if (bad > kMaxListItems) return errs::Fail(malformed);
    for (std::uint64_t i = 0; i < bad; ++i) v.badBlocks.push_back(r.Number());
    if (!r.status) return errs::Fail(r.status.error());
  }
  if (auto end = reader.End(); !end) return errs::Fail(end.error());
  return out;
}

std::string EncodeEntry(const logformat::Entry& entry) {
  FieldWriter w;
  w.Number(static_cast<std::uint64_t>(entry.level));
  std::vector<std::string> fields;
  fields.reserve(2 * entry.fields.size());
  for (const logformat::Field& f : entry.fields) {
    fields.push_back(f.key);
    fields.push_back(f.value);
  }
  w.Texts(fields);
  w.Text(entry.message);
  return w.Take();
}

errs::Result<logformat::Entry> DecodeEntry(std::string_view payload) {
  // An entry is one line: nothing in it can be longer than a frame, and a
  // line has a handful of fields.
  FieldReader reader(payload, kMaxResultFrame, 32);
  Reading r{reader, {}};
  logformat::Entry entry;
  const std::uint64_t level = r.Number();
  std::vector<std::string> fields;
  r.Texts(fields);
  r.Text(entry.message);
  if (!r.status) return errs::Fail(r.status.error());
  if (auto end = reader.End(); !end) return errs::Fail(end.error());
  if (level > kMaxLevel || fields.size() % 2 != 0) return errs::Fail(errs::Error::New("malformed pass data"));
  entry.level = static_cast<logformat::Level>(level);
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    entry.fields.push_back({std::move(fields[i]), std::move(fields[i + 1])});
  }
  return entry;
}

}  // namespace tessaryn::device_token
