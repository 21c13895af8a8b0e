#include "lib/ipc/records.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessaryn::ipc {
namespace {

// Read documents keep their members sorted by key (lookups stay
// logarithmic however many members a payload has); written ones keep field
// order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The parser that builds the document, keeping the parse error's text
// instead of throwing it.
class DomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DomParser(Json& out) : json_sax_dom_parser<Json>(out, false) {}

  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    error = ex.what();
    return json_sax_dom_parser<Json>::parse_error(pos, token, ex);
  }

  std::string error;
};

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

errs::Error KindError(const Json& v, std::string_view field, std::string_view type) {
  return errs::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, type));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for field `key`: the member with exactly that key, otherwise
// the first in byte order of the keys equal to it without regard to ASCII
// letter case. (A key repeated exactly keeps its last value.) Null when there
// is none or it holds null.
const Json* Member(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (EqualFoldAscii(it2.key(), key)) {
        found = &*it2;
        break;
      }
    }
  }
  return found == nullptr || found->is_null() ? nullptr : found;
}

// Binding of one field. `v` is null for a missing or null member, which
// leaves the field as it is (empty: records start empty).
[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, std::int64_t& out) {
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return errs::Fail(errs::Error::New(
          fmt::format("json: cannot unmarshal number {} into field {} of type int64", u, field)));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // A number with a fraction or an exponent, or beyond 64 bits, parses as a
  // floating point value: never an integer, even when it is integral.
  return errs::Fail(KindError(*v, field, "int64"));
}

[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, bool& out) {
  if (v == nullptr) return {};
  if (!v->is_boolean()) return errs::Fail(KindError(*v, field, "bool"));
  out = v->get<bool>();
  return {};
}

[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, std::string& out) {
  if (v == nullptr) return {};
  if (!v->is_string()) return errs::Fail(KindError(*v, field, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

template <typename T>
[[nodiscard]] errs::Status BindObject(const Json& obj, T& out);

template <typename T>
[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, std::vector<T>& out) {
  if (v == nullptr) return {};
  if (!v->is_array()) return errs::Fail(KindError(*v, field, "list"));
  out.clear();
  out.reserve(v->size());
  for (const Json& elem : *v) {
    T item{};
    if constexpr (std::is_same_v<T, std::string>) {
      if (auto ok = Bind(elem.is_null() ? nullptr : &elem, field, item); !ok) return ok;
    } else if (!elem.is_null()) {
      if (!elem.is_object()) return errs::Fail(KindError(elem, field, "object"));
      if (auto ok = BindObject(elem, item); !ok) return ok;
    }
    out.push_back(std::move(item));
  }
  return {};
}

// Binds `obj`'s member `key` into `out`; returns from the caller on failure.
#define TESSARYN_BIND(obj, rec, key, out)                                           \
  do {                                                                              \
    if (auto ok_ = Bind(Member(obj, key), #rec "." key, out); !ok_) return ok_; \
  } while (0)

template <>
errs::Status BindObject(const Json& o, DataJson_Empty& r) {
  TESSARYN_BIND(o, DataJson_Empty, "Placeholder", r.Placeholder);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_Cookie& r) {
  TESSARYN_BIND(o, DataJson_Cookie, "Name", r.Name);
  TESSARYN_BIND(o, DataJson_Cookie, "Value", r.Value);
  TESSARYN_BIND(o, DataJson_Cookie, "Path", r.Path);
  TESSARYN_BIND(o, DataJson_Cookie, "Domain", r.Domain);
  TESSARYN_BIND(o, DataJson_Cookie, "Expires", r.Expires);
  TESSARYN_BIND(o, DataJson_Cookie, "MaxAge", r.MaxAge);
  TESSARYN_BIND(o, DataJson_Cookie, "Secure", r.Secure);
  TESSARYN_BIND(o, DataJson_Cookie, "HttpOnly", r.HttpOnly);
  TESSARYN_BIND(o, DataJson_Cookie, "SameSite", r.SameSite);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_UpdateUserToken& r) {
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Domain", r.Domain);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "DeviceId", r.DeviceId);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Version", r.Version);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Build", r.Build);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Logout", r.Logout);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Cookie", r.Cookie);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_CompanyInfo& r) {
  TESSARYN_BIND(o, DataJson_CompanyInfo, "Code", r.Code);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "Name", r.Name);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "Domain", r.Domain);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "SoftwarePublicKey", r.SoftwarePublicKey);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "SelfSignedCA", r.SelfSignedCA);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "EnableSoftwarePublicKey", r.EnableSoftwarePublicKey);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "EnableSelfSignedCA", r.EnableSelfSignedCA);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_AlarmSoftware& r) {
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "software_id", r.SoftwareID);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "software_name", r.SoftwareName);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "publisher", r.Publisher);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "should_install", r.ShouldInstall);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "level", r.Level);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_SoftwareAlarm& r) {
  TESSARYN_BIND(o, DataJson_SoftwareAlarm, "is_active", r.IsActive);
  TESSARYN_BIND(o, DataJson_SoftwareAlarm, "event_type", r.EventType);
  TESSARYN_BIND(o, DataJson_SoftwareAlarm, "softwares", r.Softwares);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_AlarmProcess& r) {
  TESSARYN_BIND(o, DataJson_AlarmProcess, "name", r.Name);
  TESSARYN_BIND(o, DataJson_AlarmProcess, "signature", r.Signature);
  TESSARYN_BIND(o, DataJson_AlarmProcess, "should_install", r.ShouldInstall);
  TESSARYN_BIND(o, DataJson_AlarmProcess, "level", r.Level);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_ProcessAlarm& r) {
  TESSARYN_BIND(o, DataJson_ProcessAlarm, "is_active", r.IsActive);
  TESSARYN_BIND(o, DataJson_ProcessAlarm, "processes", r.Processes);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_CallChildOut& r) {
  TESSARYN_BIND(o, DataJson_CallChildOut, "ReturnMessage", r.ReturnMessage);
  TESSARYN_BIND(o, DataJson_CallChildOut, "ReturnData", r.ReturnData);
  return {};
}

#undef TESSARYN_BIND

template <typename T>
errs::Result<Record> Decode(const Json& root, std::string_view typeName) {
  T record{};
  // A top-level null leaves the record empty.
  if (root.is_null()) return Record(std::move(record));
  if (!root.is_object()) {
    return errs::Fail(
        errs::Error::New(fmt::format("json: cannot unmarshal {} into record {}", KindName(root), typeName)));
  }
  if (auto ok = BindObject(root, record); !ok) return errs::Fail(ok.error());
  return Record(std::move(record));
}

// Writing, members in field order.
OrderedJson ToJsonValue(const DataJson_Empty& r) { return OrderedJson{{"Placeholder", r.Placeholder}}; }

OrderedJson ToJsonValue(const DataJson_Cookie& r) {
  return OrderedJson{{"Name", r.Name},       {"Value", r.Value},   {"Path", r.Path},
              {"Domain", r.Domain},   {"Expires", r.Expires}, {"MaxAge", r.MaxAge},
              {"Secure", r.Secure},   {"HttpOnly", r.HttpOnly}, {"SameSite", r.SameSite}};
}

OrderedJson ToJsonValue(const DataJson_AlarmSoftware& r) {
  return OrderedJson{{"software_id", r.SoftwareID},
              {"software_name", r.SoftwareName},
              {"publisher", r.Publisher},
              {"should_install", r.ShouldInstall},
              {"level", r.Level}};
}

OrderedJson ToJsonValue(const DataJson_AlarmProcess& r) {
  return OrderedJson{{"name", r.Name}, {"signature", r.Signature}, {"should_install", r.ShouldInstall}, {"level", r.Level}};
}

template <typename T>
OrderedJson ListToJson(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(ToJsonValue(item));
  return out;
}

OrderedJson ToJsonValue(const DataJson_UpdateUserToken& r) {
  return OrderedJson{{"Domain", r.Domain}, {"DeviceId", r.DeviceId}, {"Version", r.Version},
              {"Build", r.Build},   {"Logout", r.Logout},     {"Cookie", ListToJson(r.Cookie)}};
}

OrderedJson ToJsonValue(const DataJson_CompanyInfo& r) {
  return OrderedJson{{"Code", r.Code},
              {"Name", r.Name},
              {"Domain", r.Domain},
              {"SoftwarePublicKey", r.SoftwarePublicKey},
              {"SelfSignedCA", r.SelfSignedCA},
              {"EnableSoftwarePublicKey", r.EnableSoftwarePublicKey},
              {"EnableSelfSignedCA", r.EnableSelfSignedCA}};
}

OrderedJson ToJsonValue(const DataJson_SoftwareAlarm& r) {
  return OrderedJson{{"is_active", r.IsActive}, {"event_type", r.EventType}, {"softwares", ListToJson(r.Softwares)}};
}

OrderedJson ToJsonValue(const DataJson_ProcessAlarm& r) {
  return OrderedJson{{"is_active", r.IsActive}, {"processes", ListToJson(r.Processes)}};
}

OrderedJson ToJsonValue(const DataJson_CallChildOut& r) {
  return OrderedJson{{"ReturnMessage", r.ReturnMessage}, {"ReturnData", r.ReturnData}};
}

}  // namespace

std::string ToJson(const Record& record) {
  if (const auto* empty = std::get_if<DataJson_Empty>(&record)) {
    return fmt::format("{{\"Placeholder\":{}}}", empty->Placeholder);
  }
  const OrderedJson value = std::visit([](const auto& r) { return ToJsonValue(r); }, record);
  // Invalid UTF-8 in a text is written as U+FFFD rather than failing.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

errs::Result<Record> DecodeRecord(std::uint16_t eventType, std::string_view json) {
  Json root;
  DomParser parser(root);
  if (!Json::sax_parse(json.begin(), json.end(), &parser) || parser.is_errored()) {
    if (parser.error.empty()) parser.error = "invalid JSON text";
    return errs::Fail(errs::Error::New(std::move(parser.error)));
  }
  switch (eventType) {
    case Event_ParentToChild_UpdateUserToken: return Decode<DataJson_UpdateUserToken>(root, "DataJson_UpdateUserToken");
    case Event_ParentToChild_UpdateCompanyInfo: return Decode<DataJson_CompanyInfo>(root, "DataJson_CompanyInfo");
    case Event_ParentToChild_SoftwareAlarm: return Decode<DataJson_SoftwareAlarm>(root, "DataJson_SoftwareAlarm");
    case Event_ParentToChild_ProcessAlarm: return Decode<DataJson_ProcessAlarm>(root, "DataJson_ProcessAlarm");
    case Event_ParentToChild_CallChildOut: return Decode<DataJson_CallChildOut>(root, "DataJson_CallChildOut");
    default: return Decode<DataJson_Empty>(root, "DataJson_Empty");
  }
}

}  // namespace tessaryn::ipc
