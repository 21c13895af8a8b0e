// Event numbers and payload records of the parent link, with their JSON
// writing (compact, members in field order; texts escaped as JSON requires
// and no further, each ill-formed UTF-8 sequence written as U+FFFD) and
// reading rules (keys matched without regard to case, unknown members
// ignored, null or missing leaves the field empty, wrong kinds and
// non-integral or out-of-range integers fail). One table of fields per
// record drives both, so a record read from what was written for it is the
// same record, its texts well-formed.
//
// When several members match one field: the member with the exact key wins;
// otherwise the first, in byte order of the keys, of those equal to it
// without regard to ASCII letter case; a key repeated exactly keeps its last
// value. Members not chosen are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errs/errs.h"

namespace tessaryn::ipc {

inline constexpr std::uint16_t Event_ChildToParent_Heartbeat = 1;
inline constexpr std::uint16_t Event_ParentToChild_Heartbeat = 1;
inline constexpr std::uint16_t Event_ChildToParent_Start = 2;
inline constexpr std::uint16_t Event_ParentToChild_Quit = 3;
inline constexpr std::uint16_t Event_ChildToParent_Quit = 4;
inline constexpr std::uint16_t Event_ParentToChild_UpdateUserToken = 5;
inline constexpr std::uint16_t Event_ParentToChild_UpdateCompanyInfo = 7;
inline constexpr std::uint16_t Event_ParentToChild_SoftwareAlarm = 4002;
inline constexpr std::uint16_t Event_ParentToChild_ProcessAlarm = 4003;
inline constexpr std::uint16_t Event_ParentToChild_CallChildOut = 9999;

struct DataJson_Empty {
  std::int64_t Placeholder = 0;  // "Placeholder"

  bool operator==(const DataJson_Empty&) const = default;
};

struct DataJson_Cookie {
  std::string Name;           // "Name"
  std::string Value;          // "Value"
  std::string Path;           // "Path"
  std::string Domain;         // "Domain"
  std::int64_t Expires = 0;   // "Expires", seconds since the epoch
  std::int64_t MaxAge = 0;    // "MaxAge"
  bool Secure = false;        // "Secure"
  bool HttpOnly = false;      // "HttpOnly"
  std::int64_t SameSite = 0;  // "SameSite"

  bool operator==(const DataJson_Cookie&) const = default;
};

struct DataJson_UpdateUserToken {
  std::string Domain;                   // "Domain"
  std::string DeviceId;                 // "DeviceId"
  std::string Version;                  // "Version"
  std::int64_t Build = 0;               // "Build"
  bool Logout = false;                  // "Logout"
  std::vector<DataJson_Cookie> Cookie;  // "Cookie"

  bool operator==(const DataJson_UpdateUserToken&) const = default;
};

struct DataJson_CompanyInfo {
  std::string Code;                       // "Code"
  std::string Name;                       // "Name"
  std::string Domain;                     // "Domain"
  std::string SoftwarePublicKey;          // "SoftwarePublicKey"
  std::vector<std::string> SelfSignedCA;  // "SelfSignedCA"
  bool EnableSoftwarePublicKey = false;   // "EnableSoftwarePublicKey"
  bool EnableSelfSignedCA = false;        // "EnableSelfSignedCA"

  bool operator==(const DataJson_CompanyInfo&) const = default;
};

struct DataJson_AlarmSoftware {
  std::string SoftwareID;      // "software_id"
  std::string SoftwareName;    // "software_name"
  std::string Publisher;       // "publisher"
  bool ShouldInstall = false;  // "should_install"
  std::int64_t Level = 0;      // "level"

  bool operator==(const DataJson_AlarmSoftware&) const = default;
};

struct DataJson_SoftwareAlarm {
  bool IsActive = false;                          // "is_active"
  std::int64_t EventType = 0;                     // "event_type"
  std::vector<DataJson_AlarmSoftware> Softwares;  // "softwares"

  bool operator==(const DataJson_SoftwareAlarm&) const = default;
};

struct DataJson_AlarmProcess {
  std::string Name;            // "name"
  std::string Signature;       // "signature"
  bool ShouldInstall = false;  // "should_install"
  std::int64_t Level = 0;      // "level"

  bool operator==(const DataJson_AlarmProcess&) const = default;
};

struct DataJson_ProcessAlarm {
  bool IsActive = false;                         // "is_active"
  std::vector<DataJson_AlarmProcess> Processes;  // "processes"

  bool operator==(const DataJson_ProcessAlarm&) const = default;
};

struct DataJson_CallChildOut {
  std::string ReturnMessage;  // "ReturnMessage"
  std::string ReturnData;     // "ReturnData"

  bool operator==(const DataJson_CallChildOut&) const = default;
};

// Any payload record.
using Record = std::variant<DataJson_Empty, DataJson_UpdateUserToken, DataJson_CompanyInfo, DataJson_SoftwareAlarm,
                            DataJson_ProcessAlarm, DataJson_CallChildOut>;

// A decoded JSON event, owned by the handler it is given to.
struct DataJson {
  std::uint16_t EventType = 0;
  std::optional<Record> Data;  // none: the event carries no record
};

// What a handler may return; the dispatcher discards it.
struct DataJsonReply {
  std::uint16_t EventType = 0;
  std::optional<Record> Data;
};

// The record's JSON text, compact, members in field order under their keys.
[[nodiscard]] std::string ToJson(const Record& record);

// Containers nested deeper than this fail the decoding as malformed.
inline constexpr std::size_t kMaxNesting = 64;
// A list field with more elements than this fails the decoding: a few bytes
// of text must not make hundreds of bytes of record each without end.
inline constexpr std::size_t kMaxListElements = 4096;

// Decodes `json` into the record that `eventType` carries (5, 7, 4002, 4003
// and 9999 have their own; every other number is DataJson_Empty), streaming:
// members that match no field are checked to be well-formed and skipped.
// Errors say what was wrong and at which byte offset, never any of the text.
[[nodiscard]] errs::Result<Record> DecodeRecord(std::uint16_t eventType, std::string_view json);

}  // namespace tessaryn::ipc
