#include "lib/ipc/records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <nlohmann/json.hpp>

namespace tessaryn::ipc {
namespace {

using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Reading. RapidJSON's reader streams the text into the record: a member that
// matches no field is skipped without being built, and the reader's own
// scratch space (keys and texts while they are read) lives in a small
// per-thread arena, so a small event needs no allocation besides the
// record's own texts and lists.

constexpr std::size_t kArenaSize = 4096;

// The reader's scratch space for one decode at a time on this thread.
struct alignas(std::max_align_t) ReaderArena {
  char bytes[kArenaSize];
};
thread_local ReaderArena tReaderArena;

bool InArena(const void* p) {
  const char* c = static_cast<const char*>(p);
  return c >= tReaderArena.bytes && c < tReaderArena.bytes + kArenaSize;
}

// RapidJSON allocator for the reader's stack: the arena while it is large
// enough, the heap beyond (operator new: a failure throws std::bad_alloc,
// which the link's event task catches, rather than handing RapidJSON null). Only the reader's one stack uses it, so the
// arena is never handed out twice.
class ArenaAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    if (size <= kArenaSize) return tReaderArena.bytes;
    return ::operator new(size);
  }
  void* Realloc(void* p, std::size_t oldSize, std::size_t newSize) {
    if (newSize == 0) {
      Free(p);
      return nullptr;
    }
    if (p == nullptr) return Malloc(newSize);
    if (InArena(p) && newSize <= kArenaSize) return p;
    // Grows by half each time (the reader's stack), so copies stay linear.
    void* q = ::operator new(newSize);
    std::memcpy(q, p, std::min(oldSize, newSize));
    Free(p);
    return q;
  }
  static void Free(void* p) {
    if (p != nullptr && !InArena(p)) ::operator delete(p);
  }
};

// Integers arrive as their text; texts are checked to be UTF-8.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ArenaAllocator>;

enum class Kind : std::uint8_t { kInt, kBool, kText, kTextList, kRecordList };

struct RecordSpec;

// One field: its exact key, its kind, and how to reach it in a record (and,
// for lists of records, how to add an element). Type-erased so one reader
// serves every record; each pointer is made from the matching member below.
struct FieldSpec {
  std::string_view key;
  std::string_view name;  // "Record.Field", for errors
  Kind kind;
  void* (*member)(void* record);
  const RecordSpec* elem = nullptr;         // kRecordList: the element's record
  void* (*append)(void* list) = nullptr;    // kRecordList: a new empty element
  void (*clearList)(void* list) = nullptr;  // kRecordList
};

struct RecordSpec {
  std::string_view typeName;
  std::span<const FieldSpec> fields;
};

template <auto M, typename R>
void* MemberOf(void* r) {
  return &(static_cast<R*>(r)->*M);
}

template <typename T>
void* AppendTo(void* list) {
  return &static_cast<std::vector<T>*>(list)->emplace_back();
}

template <typename T>
void ClearList(void* list) {
  static_cast<std::vector<T>*>(list)->clear();
}

#define TESSARYN_FIELD(R, F, key, kind) \
  FieldSpec { key, #R "." key, kind, &MemberOf<&R::F, R> }
#define TESSARYN_LIST(R, F, key, E, spec) \
  FieldSpec { key, #R "." key, Kind::kRecordList, &MemberOf<&R::F, R>, &spec, &AppendTo<E>, &ClearList<E> }

constexpr FieldSpec kEmptyFields[] = {TESSARYN_FIELD(DataJson_Empty, Placeholder, "Placeholder", Kind::kInt)};
constexpr RecordSpec kEmptySpec{"DataJson_Empty", kEmptyFields};

constexpr FieldSpec kCookieFields[] = {
    TESSARYN_FIELD(DataJson_Cookie, Name, "Name", Kind::kText),
    TESSARYN_FIELD(DataJson_Cookie, Value, "Value", Kind::kText),
    TESSARYN_FIELD(DataJson_Cookie, Path, "Path", Kind::kText),
    TESSARYN_FIELD(DataJson_Cookie, Domain, "Domain", Kind::kText),
    TESSARYN_FIELD(DataJson_Cookie, Expires, "Expires", Kind::kInt),
    TESSARYN_FIELD(DataJson_Cookie, MaxAge, "MaxAge", Kind::kInt),
    TESSARYN_FIELD(DataJson_Cookie, Secure, "Secure", Kind::kBool),
    TESSARYN_FIELD(DataJson_Cookie, HttpOnly, "HttpOnly", Kind::kBool),
    TESSARYN_FIELD(DataJson_Cookie, SameSite, "SameSite", Kind::kInt),
};
constexpr RecordSpec kCookieSpec{"DataJson_Cookie", kCookieFields};

constexpr FieldSpec kUserTokenFields[] = {
    TESSARYN_FIELD(DataJson_UpdateUserToken, Domain, "Domain", Kind::kText),
    TESSARYN_FIELD(DataJson_UpdateUserToken, DeviceId, "DeviceId", Kind::kText),
    TESSARYN_FIELD(DataJson_UpdateUserToken, Version, "Version", Kind::kText),
    TESSARYN_FIELD(DataJson_UpdateUserToken, Build, "Build", Kind::kInt),
    TESSARYN_FIELD(DataJson_UpdateUserToken, Logout, "Logout", Kind::kBool),
    TESSARYN_LIST(DataJson_UpdateUserToken, Cookie, "Cookie", DataJson_Cookie, kCookieSpec),
};
constexpr RecordSpec kUserTokenSpec{"DataJson_UpdateUserToken", kUserTokenFields};

constexpr FieldSpec kCompanyFields[] = {
    TESSARYN_FIELD(DataJson_CompanyInfo, Code, "Code", Kind::kText),
    TESSARYN_FIELD(DataJson_CompanyInfo, Name, "Name", Kind::kText),
    TESSARYN_FIELD(DataJson_CompanyInfo, Domain, "Domain", Kind::kText),
    TESSARYN_FIELD(DataJson_CompanyInfo, SoftwarePublicKey, "SoftwarePublicKey", Kind::kText),
    TESSARYN_FIELD(DataJson_CompanyInfo, SelfSignedCA, "SelfSignedCA", Kind::kTextList),
    TESSARYN_FIELD(DataJson_CompanyInfo, EnableSoftwarePublicKey, "EnableSoftwarePublicKey", Kind::kBool),
    TESSARYN_FIELD(DataJson_CompanyInfo, EnableSelfSignedCA, "EnableSelfSignedCA", Kind::kBool),
};
constexpr RecordSpec kCompanySpec{"DataJson_CompanyInfo", kCompanyFields};

constexpr FieldSpec kAlarmSoftwareFields[] = {
    TESSARYN_FIELD(DataJson_AlarmSoftware, SoftwareID, "software_id", Kind::kText),
    TESSARYN_FIELD(DataJson_AlarmSoftware, SoftwareName, "software_name", Kind::kText),
    TESSARYN_FIELD(DataJson_AlarmSoftware, Publisher, "publisher", Kind::kText),
    TESSARYN_FIELD(DataJson_AlarmSoftware, ShouldInstall, "should_install", Kind::kBool),
    TESSARYN_FIELD(DataJson_AlarmSoftware, Level, "level", Kind::kInt),
};
constexpr RecordSpec kAlarmSoftwareSpec{"DataJson_AlarmSoftware", kAlarmSoftwareFields};

constexpr FieldSpec kSoftwareAlarmFields[] = {
    TESSARYN_FIELD(DataJson_SoftwareAlarm, IsActive, "is_active", Kind::kBool),
    TESSARYN_FIELD(DataJson_SoftwareAlarm, EventType, "event_type", Kind::kInt),
    TESSARYN_LIST(DataJson_SoftwareAlarm, Softwares, "softwares", DataJson_AlarmSoftware, kAlarmSoftwareSpec),
};
constexpr RecordSpec kSoftwareAlarmSpec{"DataJson_SoftwareAlarm", kSoftwareAlarmFields};

constexpr FieldSpec kAlarmProcessFields[] = {
    TESSARYN_FIELD(DataJson_AlarmProcess, Name, "name", Kind::kText),
    TESSARYN_FIELD(DataJson_AlarmProcess, Signature, "signature", Kind::kText),
    TESSARYN_FIELD(DataJson_AlarmProcess, ShouldInstall, "should_install", Kind::kBool),
    TESSARYN_FIELD(DataJson_AlarmProcess, Level, "level", Kind::kInt),
};
constexpr RecordSpec kAlarmProcessSpec{"DataJson_AlarmProcess", kAlarmProcessFields};

constexpr FieldSpec kProcessAlarmFields[] = {
    TESSARYN_FIELD(DataJson_ProcessAlarm, IsActive, "is_active", Kind::kBool),
    TESSARYN_LIST(DataJson_ProcessAlarm, Processes, "processes", DataJson_AlarmProcess, kAlarmProcessSpec),
};
constexpr RecordSpec kProcessAlarmSpec{"DataJson_ProcessAlarm", kProcessAlarmFields};

constexpr FieldSpec kCallChildOutFields[] = {
    TESSARYN_FIELD(DataJson_CallChildOut, ReturnMessage, "ReturnMessage", Kind::kText),
    TESSARYN_FIELD(DataJson_CallChildOut, ReturnData, "ReturnData", Kind::kText),
};
constexpr RecordSpec kCallChildOutSpec{"DataJson_CallChildOut", kCallChildOutFields};

#undef TESSARYN_FIELD
#undef TESSARYN_LIST

constexpr std::size_t kMaxFields = 9;
constexpr std::size_t kMaxFrames = 3;
constexpr std::size_t kMaxKeyLength = 23;  // "EnableSoftwarePublicKey"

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

// A lone surrogate escape reaches a text as the three bytes ED A0..BF xx;
// they become U+FFFD (three bytes too). Raw input with such bytes was
// already refused as invalid UTF-8, so only escapes produce them.
void ReplaceSurrogates(std::string& s) {
  for (std::size_t i = s.find('\xED'); i != std::string::npos; i = s.find('\xED', i + 1)) {
    if (i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      s[i] = '\xEF';
      s[i + 1] = '\xBF';
      s[i + 2] = '\xBD';
    }
  }
}

// Why a field failed; never any of the input's text.
struct Failure {
  std::string_view field;  // "Record.Field"; empty: none
  std::string_view what;
  std::size_t offset = 0;
  [[nodiscard]] bool Set() const { return !field.empty(); }
};

// The member chosen for a field so far: none, a key equal to the field's
// without regard to case (kept for the byte-order rule), or the exact key.
struct FieldState {
  enum Rank : std::uint8_t { kNone, kFolded, kExact } rank = kNone;
  std::uint8_t keyLength = 0;
  std::array<char, kMaxKeyLength> key{};
  Failure failure;
};

struct Frame {
  bool isList = false;
  // A record: its spec, the record, the field the member being read goes to
  // (-1: the member is skipped) and the choice made for each field.
  const RecordSpec* spec = nullptr;
  void* record = nullptr;
  int field = -1;
  std::array<FieldState, kMaxFields> states{};
  // A list: its field (in the parent record) and the list.
  const FieldSpec* listField = nullptr;
  void* list = nullptr;
  std::size_t elements = 0;
  Failure failure;  // a list's first failing element
};

class RecordHandler {
 public:
  RecordHandler(const RecordSpec& spec, void* record, const rapidjson::MemoryStream& is)
      : rootSpec_(spec), root_(record), is_(is) {}

  // The failure that decides the decoding, if any (set once parsing is done).
  [[nodiscard]] const Failure& Result() const { return result_; }
  // Set when the handler itself stopped the reader.
  [[nodiscard]] const Failure& Abort() const { return abort_; }

  bool Null() { return Scalar(ValueKind::kNull, {}, false); }
  bool Bool(bool b) { return Scalar(ValueKind::kBool, {}, b); }
  bool Int(int) { return Unexpected(); }
  bool Uint(unsigned) { return Unexpected(); }
  bool Int64(std::int64_t) { return Unexpected(); }
  bool Uint64(std::uint64_t) { return Unexpected(); }
  bool Double(double) { return Unexpected(); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(ValueKind::kNumber, std::string_view(s, n), false);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(ValueKind::kString, std::string_view(s, n), false);
  }
  bool StartObject() { return Open(ValueKind::kObject); }
  bool StartArray() { return Open(ValueKind::kArray); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipDepth_ == 0) ChooseField(std::string_view(s, n));
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  enum class ValueKind { kNull, kBool, kNumber, kString, kObject, kArray };

  static std::string_view KindName(ValueKind k) {
    switch (k) {
      case ValueKind::kNull:
        return "null";
      case ValueKind::kBool:
        return "bool";
      case ValueKind::kNumber:
        return "number";
      case ValueKind::kString:
        return "string";
      case ValueKind::kObject:
        return "object";
      case ValueKind::kArray:
        return "array";
    }
    return "value";
  }

  bool Unexpected() {
    abort_ = {"value", "a number outside the reader's mode", is_.Tell()};
    return false;
  }

  Frame& Top() { return frames_[depth_ - 1]; }

  void Fail(Failure& slot, std::string_view field, std::string_view what) {
    if (!slot.Set()) slot = {field, what, is_.Tell()};
  }

  // The value that starts now goes nowhere: skip it whole.
  bool Skip(bool container) {
    if (container) skipDepth_ = 1;
    return true;
  }

  void ChooseField(std::string_view key) {
    Frame& f = Top();
    f.field = -1;
    if (f.isList) return;
    const auto fields = f.spec->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const bool exact = key == fields[i].key;
      if (!exact && !EqualFoldAscii(key, fields[i].key)) continue;
      FieldState& st = f.states[i];
      if (!exact) {
        if (st.rank == FieldState::kExact) return;
        // The first in byte order of the keys wins; the same key again keeps
        // its last value.
        if (st.rank == FieldState::kFolded && key > std::string_view(st.key.data(), st.keyLength)) return;
      }
      st.rank = exact ? FieldState::kExact : FieldState::kFolded;
      st.keyLength = static_cast<std::uint8_t>(key.size());
      std::copy(key.begin(), key.end(), st.key.begin());
      st.failure = {};
      Reset(fields[i], f.record);
      f.field = static_cast<int>(i);
      return;
    }
  }

  static void Reset(const FieldSpec& fs, void* record) {
    void* m = fs.member(record);
    switch (fs.kind) {
      case Kind::kInt:
        *static_cast<std::int64_t*>(m) = 0;
        break;
      case Kind::kBool:
        *static_cast<bool*>(m) = false;
        break;
      case Kind::kText:
        static_cast<std::string*>(m)->clear();
        break;
      case Kind::kTextList:
        static_cast<std::vector<std::string>*>(m)->clear();
        break;
      case Kind::kRecordList:
        fs.clearList(m);
        break;
    }
  }

  // Binds a number's text into an int64: no fraction, no exponent, in range.
  static std::string_view BindInt(std::string_view text, std::int64_t& out) {
    if (text.find_first_of(".eE") != std::string_view::npos) return "a number with a fraction or an exponent";
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return "a number outside the int64 range";
    return {};
  }

  bool Scalar(ValueKind k, std::string_view text, bool b) {
    if (skipDepth_ > 0) return true;
    if (depth_ == 0) {
      if (k != ValueKind::kNull) Fail(result_, rootSpec_.typeName, KindName(k));
      return true;
    }
    Frame& f = Top();
    if (f.isList) return ListElement(f, k, text, b);
    if (f.field < 0) return true;
    const FieldSpec& fs = f.spec->fields[static_cast<std::size_t>(f.field)];
    FieldState& st = f.states[static_cast<std::size_t>(f.field)];
    f.field = -1;
    if (k == ValueKind::kNull) return true;
    void* m = fs.member(f.record);
    if (fs.kind == Kind::kInt && k == ValueKind::kNumber) {
      if (auto why = BindInt(text, *static_cast<std::int64_t*>(m)); !why.empty()) Fail(st.failure, fs.name, why);
    } else if (fs.kind == Kind::kBool && k == ValueKind::kBool) {
      *static_cast<bool*>(m) = b;
    } else if (fs.kind == Kind::kText && k == ValueKind::kString) {
      auto& s = *static_cast<std::string*>(m);
      s.assign(text);
      ReplaceSurrogates(s);
    } else {
      Fail(st.failure, fs.name, KindName(k));
    }
    return true;
  }

  bool ListElement(Frame& f, ValueKind k, std::string_view text, bool /*b*/) {
    if (++f.elements > kMaxListElements) {
      Fail(f.failure, f.listField->name, "a list longer than the limit");
      return true;
    }
    if (f.listField->kind == Kind::kTextList) {
      auto& list = *static_cast<std::vector<std::string>*>(f.list);
      if (k == ValueKind::kString) {
        ReplaceSurrogates(list.emplace_back(text));
      } else if (k == ValueKind::kNull) {
        list.emplace_back();
      } else {
        Fail(f.failure, f.listField->name, KindName(k));
      }
      return true;
    }
    if (k == ValueKind::kNull) {
      (void)f.listField->append(f.list);
    } else {
      Fail(f.failure, f.listField->name, KindName(k));
    }
    return true;
  }

  bool Open(ValueKind k) {
    if (++nesting_ > kMaxNesting) {
      abort_ = {"value", "nesting deeper than the limit", is_.Tell()};
      return false;
    }
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (depth_ == 0) {
      if (k != ValueKind::kObject) {
        Fail(result_, rootSpec_.typeName, KindName(k));
        return Skip(true);
      }
      return PushRecord(&rootSpec_, root_);
    }
    Frame& f = Top();
    if (f.isList) {
      if (++f.elements > kMaxListElements) {
        Fail(f.failure, f.listField->name, "a list longer than the limit");
        return Skip(true);
      }
      if (f.listField->kind != Kind::kRecordList || k != ValueKind::kObject) {
        Fail(f.failure, f.listField->name, KindName(k));
        return Skip(true);
      }
      return PushRecord(f.listField->elem, f.listField->append(f.list));
    }
    if (f.field < 0) return Skip(true);
    const FieldSpec& fs = f.spec->fields[static_cast<std::size_t>(f.field)];
    FieldState& st = f.states[static_cast<std::size_t>(f.field)];
    f.field = -1;
    const bool isList = fs.kind == Kind::kTextList || fs.kind == Kind::kRecordList;
    if (!isList || k != ValueKind::kArray) {
      Fail(st.failure, fs.name, KindName(k));
      return Skip(true);
    }
    return PushList(&fs, fs.member(f.record));
  }

  // Only a record, its list and the list's records are ever chosen, so
  // frames never outgrow the array.
  bool PushRecord(const RecordSpec* spec, void* record) {
    Frame& f = frames_[depth_++];
    f = Frame{};
    f.spec = spec;
    f.record = record;
    return true;
  }

  bool PushList(const FieldSpec* field, void* list) {
    Frame& f = frames_[depth_++];
    f = Frame{};
    f.isList = true;
    f.listField = field;
    f.list = list;
    return true;
  }

  bool Close() {
    --nesting_;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    Frame& f = Top();
    Failure failure = f.failure;
    if (!f.isList) {
      for (std::size_t i = 0; i < f.spec->fields.size() && !failure.Set(); ++i) failure = f.states[i].failure;
    }
    --depth_;
    if (!failure.Set()) return true;
    if (depth_ == 0) {
      result_ = failure;
      return true;
    }
    Frame& parent = Top();
    if (parent.isList) {
      if (!parent.failure.Set()) parent.failure = failure;
    } else {
      // The list's field: the one whose value this list was.
      for (std::size_t i = 0; i < parent.spec->fields.size(); ++i) {
        if (&parent.spec->fields[i] == f.listField && !parent.states[i].failure.Set()) {
          parent.states[i].failure = failure;
        }
      }
    }
    return true;
  }

  const RecordSpec& rootSpec_;
  void* const root_;
  const rapidjson::MemoryStream& is_;
  // Only chosen values get a frame: a record, its list, the list's record.
  std::array<Frame, kMaxFrames> frames_;
  std::size_t depth_ = 0;      // frames in use
  std::size_t nesting_ = 0;    // open containers, skipped ones included
  std::size_t skipDepth_ = 0;  // open containers of a skipped value
  Failure result_;
  Failure abort_;
};

// Rewrites, in place and keeping every offset, what RapidJSON refuses in
// well-formed JSON: a high surrogate escape without its low half becomes
// \ufffd, and a number with a fraction, an exponent or more than 20 digits
// becomes 0.0... of the same length (such a number fails an integer field
// either way, and elsewhere its value is never read).
void Soften(std::string& text) {
  auto hex4 = [&](std::size_t at, unsigned& cp) {
    if (at + 4 > text.size()) return false;
    cp = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  };
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else if (c == '\\') {
        unsigned cp = 0;
        unsigned low = 0;
        if (i + 1 < text.size() && text[i + 1] == 'u' && hex4(i + 2, cp)) {
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && hex4(i + 8, low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
              i += 12;
              continue;
            }
            text.replace(i + 2, 4, "fffd");
          }
          i += 6;
        } else {
          i += 2;
        }
      } else {
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      std::size_t digits = 0;
      bool soft = false;
      while (j < text.size() && std::strchr("0123456789.eE+-", text[j]) != nullptr && text[j] != '\0') {
        if (text[j] >= '0' && text[j] <= '9')
          ++digits;
        else if (text[j] != '-' || j != i)
          soft = true;
        ++j;
      }
      if ((soft || digits > 20) && j - i >= 3) {
        text[i] = '0';
        text[i + 1] = '.';
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(i + 2), text.begin() + static_cast<std::ptrdiff_t>(j),
                  '0');
      }
      i = j;
      continue;
    }
    ++i;
  }
}

errs::Error DecodeError(std::string_view typeName, const Failure& f) {
  if (f.field == typeName) {
    return errs::Error::New(
        fmt::format("json: cannot decode {} into record {} (byte offset {})", f.what, typeName, f.offset));
  }
  return errs::Error::New(
      fmt::format("json: cannot decode {} into field {} (byte offset {})", f.what, f.field, f.offset));
}

// One parse of `text` into a fresh record; a refusal RapidJSON reports
// (rather than this reader) comes back as its code.
template <typename T>
errs::Result<Record> Parse(const RecordSpec& spec, std::string_view text, rapidjson::ParseErrorCode& refused) {
  T record{};
  rapidjson::MemoryStream is(text.data(), text.size());
  RecordHandler handler(spec, &record, is);
  // Given, so the reader does not make one of its own on the heap.
  ArenaAllocator allocator;
  Reader reader(&allocator);
  const rapidjson::ParseResult ok = reader.Parse<kParseFlags>(is, handler);
  refused = rapidjson::kParseErrorNone;
  if (!ok) {
    if (handler.Abort().Set()) {
      return errs::Fail(errs::Error::New(
          fmt::format("json: malformed text: {} (byte offset {})", handler.Abort().what, handler.Abort().offset)));
    }
    refused = ok.Code();
    return errs::Fail(errs::Error::New(
        fmt::format("json: malformed text: {} (byte offset {})", rapidjson::GetParseError_En(ok.Code()), ok.Offset())));
  }
  // The reader takes a NUL byte for the end of the text.
  if (is.Tell() != text.size()) {
    return errs::Fail(errs::Error::New(fmt::format("json: malformed text: a NUL byte (byte offset {})", is.Tell())));
  }
  if (handler.Result().Set()) return errs::Fail(DecodeError(spec.typeName, handler.Result()));
  return Record(std::move(record));
}

template <typename T>
errs::Result<Record> Decode(const RecordSpec& spec, std::string_view text) {
  rapidjson::ParseErrorCode refused = rapidjson::kParseErrorNone;
  auto r = Parse<T>(spec, text, refused);
  if (refused != rapidjson::kParseErrorStringUnicodeSurrogateInvalid && refused != rapidjson::kParseErrorNumberTooBig) {
    return r;
  }
  // Rare: well-formed JSON that RapidJSON refuses; read a softened copy.
  std::string softened(text);
  Soften(softened);
  return Parse<T>(spec, softened, refused);
}

// Writing, members in field order.
OrderedJson ToJsonValue(const DataJson_Empty& r) { return OrderedJson{{"Placeholder", r.Placeholder}}; }

OrderedJson ToJsonValue(const DataJson_Cookie& r) {
  return OrderedJson{{"Name", r.Name},     {"Value", r.Value},       {"Path", r.Path},
                     {"Domain", r.Domain}, {"Expires", r.Expires},   {"MaxAge", r.MaxAge},
                     {"Secure", r.Secure}, {"HttpOnly", r.HttpOnly}, {"SameSite", r.SameSite}};
}

OrderedJson ToJsonValue(const DataJson_AlarmSoftware& r) {
  return OrderedJson{{"software_id", r.SoftwareID},
                     {"software_name", r.SoftwareName},
                     {"publisher", r.Publisher},
                     {"should_install", r.ShouldInstall},
                     {"level", r.Level}};
}

OrderedJson ToJsonValue(const DataJson_AlarmProcess& r) {
  return OrderedJson{
      {"name", r.Name}, {"signature", r.Signature}, {"should_install", r.ShouldInstall}, {"level", r.Level}};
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
  switch (eventType) {
    case Event_ParentToChild_UpdateUserToken:
      return Decode<DataJson_UpdateUserToken>(kUserTokenSpec, json);
    case Event_ParentToChild_UpdateCompanyInfo:
      return Decode<DataJson_CompanyInfo>(kCompanySpec, json);
    case Event_ParentToChild_SoftwareAlarm:
      return Decode<DataJson_SoftwareAlarm>(kSoftwareAlarmSpec, json);
    case Event_ParentToChild_ProcessAlarm:
      return Decode<DataJson_ProcessAlarm>(kProcessAlarmSpec, json);
    case Event_ParentToChild_CallChildOut:
      return Decode<DataJson_CallChildOut>(kCallChildOutSpec, json);
    default:
      return Decode<DataJson_Empty>(kEmptySpec, json);
  }
}

}  // namespace tessaryn::ipc
