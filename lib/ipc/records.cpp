#include "lib/ipc/records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace tessaryn::ipc {
namespace {

// ---------------------------------------------------------------------------
// The schema: one table of fields per record, which both the reader and the
// writer walk, so that every key is spelled once.

enum class Kind : std::uint8_t { kInt, kBool, kText, kTextList, kRecordList };

struct RecordSpec;

// The elements of a list of records, type-erased.
struct ListOps {
  void* (*append)(void* list);  // a new empty element at the end
  void (*clear)(void* list);
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
};

// One field: the key it is read from and written under, its kind (from the
// member's type), and how to reach it in a record. Type-erased so that one
// reader and one writer serve every record.
struct FieldSpec {
  std::string_view key;
  Kind kind;
  // Only computes the member's address, so the writer may pass a record it
  // must not change.
  void* (*member)(void* record);
  const RecordSpec* elem = nullptr;  // kRecordList: the element's record
  const ListOps* list = nullptr;     // kRecordList
};

struct RecordSpec {
  std::string_view typeName;  // for errors
  std::span<const FieldSpec> fields;
};

// Schema<R>::kName and Schema<R>::kFields, for every record below.
template <typename R>
struct Schema;

template <typename R>
constexpr RecordSpec kSpec{Schema<R>::kName, Schema<R>::kFields};

template <typename T>
constexpr ListOps kListOps{
    [](void* list) -> void* { return &static_cast<std::vector<T>*>(list)->emplace_back(); },
    [](void* list) { static_cast<std::vector<T>*>(list)->clear(); },
    [](const void* list) { return static_cast<const std::vector<T>*>(list)->size(); },
    [](const void* list, std::size_t i) -> const void* { return &(*static_cast<const std::vector<T>*>(list))[i]; },
};

template <typename R, typename T>
R ClassOf(T R::*);
template <typename R, typename T>
T TypeOf(T R::*);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Written between quotes as they are: a key never needs an escape.
consteval bool PlainKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The field of member M under `key`.
template <auto M>
consteval FieldSpec Field(std::string_view key) {
  using R = decltype(ClassOf(M));
  using T = decltype(TypeOf(M));
  if (!PlainKey(key)) throw "a key is letters, digits and '_' only";
  constexpr auto member = [](void* record) -> void* { return &(static_cast<R*>(record)->*M); };
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return {key, Kind::kInt, member};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {key, Kind::kBool, member};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {key, Kind::kText, member};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return {key, Kind::kTextList, member};
  } else {
    static_assert(IsVector<T>::value, "a field is an int64, a bool, a text or a list of texts or of records");
    using E = typename T::value_type;
    return {key, Kind::kRecordList, member, &kSpec<E>, &kListOps<E>};
  }
}

template <>
struct Schema<DataJson_Empty> {
  using R = DataJson_Empty;
  static constexpr std::string_view kName = "DataJson_Empty";
  static constexpr FieldSpec kFields[] = {Field<&R::Placeholder>("Placeholder")};
};

template <>
struct Schema<DataJson_Cookie> {
  using R = DataJson_Cookie;
  static constexpr std::string_view kName = "DataJson_Cookie";
  static constexpr FieldSpec kFields[] = {
      Field<&R::Name>("Name"),     Field<&R::Value>("Value"),       Field<&R::Path>("Path"),
      Field<&R::Domain>("Domain"), Field<&R::Expires>("Expires"),   Field<&R::MaxAge>("MaxAge"),
      Field<&R::Secure>("Secure"), Field<&R::HttpOnly>("HttpOnly"), Field<&R::SameSite>("SameSite"),
  };
};

template <>
struct Schema<DataJson_UpdateUserToken> {
  using R = DataJson_UpdateUserToken;
  static constexpr std::string_view kName = "DataJson_UpdateUserToken";
  static constexpr FieldSpec kFields[] = {
      Field<&R::Domain>("Domain"), Field<&R::DeviceId>("DeviceId"), Field<&R::Version>("Version"),
      Field<&R::Build>("Build"),   Field<&R::Logout>("Logout"),     Field<&R::Cookie>("Cookie"),
  };
};

template <>
struct Schema<DataJson_CompanyInfo> {
  using R = DataJson_CompanyInfo;
  static constexpr std::string_view kName = "DataJson_CompanyInfo";
  static constexpr FieldSpec kFields[] = {
      Field<&R::Code>("Code"),
      Field<&R::Name>("Name"),
      Field<&R::Domain>("Domain"),
      Field<&R::SoftwarePublicKey>("SoftwarePublicKey"),
      Field<&R::SelfSignedCA>("SelfSignedCA"),
      Field<&R::EnableSoftwarePublicKey>("EnableSoftwarePublicKey"),
      Field<&R::EnableSelfSignedCA>("EnableSelfSignedCA"),
  };
};

template <>
struct Schema<DataJson_AlarmSoftware> {
  using R = DataJson_AlarmSoftware;
  static constexpr std::string_view kName = "DataJson_AlarmSoftware";
  static constexpr FieldSpec kFields[] = {
      Field<&R::SoftwareID>("software_id"),
      Field<&R::SoftwareName>("software_name"),
      Field<&R::Publisher>("publisher"),
      Field<&R::ShouldInstall>("should_install"),
      Field<&R::Level>("level"),
  };
};

template <>
struct Schema<DataJson_SoftwareAlarm> {
  using R = DataJson_SoftwareAlarm;
  static constexpr std::string_view kName = "DataJson_SoftwareAlarm";
  static constexpr FieldSpec kFields[] = {
      Field<&R::IsActive>("is_active"),
      Field<&R::EventType>("event_type"),
      Field<&R::Softwares>("softwares"),
  };
};

template <>
struct Schema<DataJson_AlarmProcess> {
  using R = DataJson_AlarmProcess;
  static constexpr std::string_view kName = "DataJson_AlarmProcess";
  static constexpr FieldSpec kFields[] = {
      Field<&R::Name>("name"),
      Field<&R::Signature>("signature"),
      Field<&R::ShouldInstall>("should_install"),
      Field<&R::Level>("level"),
  };
};

template <>
struct Schema<DataJson_ProcessAlarm> {
  using R = DataJson_ProcessAlarm;
  static constexpr std::string_view kName = "DataJson_ProcessAlarm";
  static constexpr FieldSpec kFields[] = {Field<&R::IsActive>("is_active"), Field<&R::Processes>("processes")};
};

template <>
struct Schema<DataJson_CallChildOut> {
  using R = DataJson_CallChildOut;
  static constexpr std::string_view kName = "DataJson_CallChildOut";
  static constexpr FieldSpec kFields[] = {Field<&R::ReturnMessage>("ReturnMessage"),
                                          Field<&R::ReturnData>("ReturnData")};
};

// What the reader's fixed-size state must hold, over every record an event
// carries and the records in their lists: fields of one record, a key's
// length, and frames (a record, a list in it, a record in that list ...).
struct Extent {
  std::size_t fields = 0;
  std::size_t keyLength = 0;
  std::size_t frames = 0;
};

constexpr Extent ExtentOf(const RecordSpec& spec) {
  Extent e{spec.fields.size(), 0, 1};
  for (const FieldSpec& f : spec.fields) {
    e.keyLength = std::max(e.keyLength, f.key.size());
    if (f.kind == Kind::kTextList) e.frames = std::max<std::size_t>(e.frames, 2);
    // By the kind, not by comparing `elem` with null: GCC's
    // -fsanitize=undefined makes that comparison no constant expression.
    if (f.kind == Kind::kRecordList) {
      const Extent in = ExtentOf(*f.elem);
      e.fields = std::max(e.fields, in.fields);
      e.keyLength = std::max(e.keyLength, in.keyLength);
      e.frames = std::max(e.frames, 2 + in.frames);  // this record, the list, its elements
    }
  }
  return e;
}

template <typename... R>
constexpr Extent ExtentOfAll(std::type_identity<std::variant<R...>>) {
  Extent all;
  for (const Extent& e : {ExtentOf(kSpec<R>)...}) {
    all.fields = std::max(all.fields, e.fields);
    all.keyLength = std::max(all.keyLength, e.keyLength);
    all.frames = std::max(all.frames, e.frames);
  }
  return all;
}

constexpr Extent kExtent = ExtentOfAll(std::type_identity<Record>{});
constexpr std::size_t kMaxFields = kExtent.fields;
constexpr std::size_t kMaxFrames = kExtent.frames;
constexpr std::size_t kMaxKeyLength = kExtent.keyLength;
static_assert(kMaxKeyLength <= std::numeric_limits<std::uint8_t>::max());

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
  // Read by RapidJSON's containers, not by the reader's stack.
  [[maybe_unused]] static constexpr bool kNeedFree = true;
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
  const RecordSpec* record = nullptr;  // none: no failure
  const FieldSpec* field = nullptr;    // none: the record itself
  std::string_view what;
  std::size_t offset = 0;
  [[nodiscard]] bool Set() const { return record != nullptr; }
};

// Why the reader was stopped before the end of the text.
struct Stop {
  std::string_view what;
  std::size_t offset = 0;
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
  // A list: its field, the record that has it, and the list.
  const FieldSpec* listField = nullptr;
  const RecordSpec* listOwner = nullptr;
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
  [[nodiscard]] const std::optional<Stop>& Abort() const { return abort_; }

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
    abort_ = Stop{"a number outside the reader's mode", is_.Tell()};
    return false;
  }

  Frame& Top() { return frames_[depth_ - 1]; }

  void Fail(Failure& slot, const RecordSpec* record, const FieldSpec* field, std::string_view what) {
    if (!slot.Set()) slot = {record, field, what, is_.Tell()};
  }
  // A failure of an element of the list frame `f`: its list field's.
  void FailList(Frame& f, std::string_view what) { Fail(f.failure, f.listOwner, f.listField, what); }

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
        fs.list->clear(m);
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
      if (k != ValueKind::kNull) Fail(result_, &rootSpec_, nullptr, KindName(k));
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
      if (auto why = BindInt(text, *static_cast<std::int64_t*>(m)); !why.empty()) Fail(st.failure, f.spec, &fs, why);
    } else if (fs.kind == Kind::kBool && k == ValueKind::kBool) {
      *static_cast<bool*>(m) = b;
    } else if (fs.kind == Kind::kText && k == ValueKind::kString) {
      auto& s = *static_cast<std::string*>(m);
      s.assign(text);
      ReplaceSurrogates(s);
    } else {
      Fail(st.failure, f.spec, &fs, KindName(k));
    }
    return true;
  }

  bool ListElement(Frame& f, ValueKind k, std::string_view text, bool /*b*/) {
    if (++f.elements > kMaxListElements) {
      FailList(f, "a list longer than the limit");
      return true;
    }
    if (f.listField->kind == Kind::kTextList) {
      auto& list = *static_cast<std::vector<std::string>*>(f.list);
      if (k == ValueKind::kString) {
        ReplaceSurrogates(list.emplace_back(text));
      } else if (k == ValueKind::kNull) {
        list.emplace_back();
      } else {
        FailList(f, KindName(k));
      }
      return true;
    }
    if (k == ValueKind::kNull) {
      (void)f.listField->list->append(f.list);
    } else {
      FailList(f, KindName(k));
    }
    return true;
  }

  bool Open(ValueKind k) {
    if (++nesting_ > kMaxNesting) {
      abort_ = Stop{"nesting deeper than the limit", is_.Tell()};
      return false;
    }
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (depth_ == 0) {
      if (k != ValueKind::kObject) {
        Fail(result_, &rootSpec_, nullptr, KindName(k));
        return Skip(true);
      }
      return PushRecord(&rootSpec_, root_);
    }
    Frame& f = Top();
    if (f.isList) {
      if (++f.elements > kMaxListElements) {
        FailList(f, "a list longer than the limit");
        return Skip(true);
      }
      if (f.listField->kind != Kind::kRecordList || k != ValueKind::kObject) {
        FailList(f, KindName(k));
        return Skip(true);
      }
      return PushRecord(f.listField->elem, f.listField->list->append(f.list));
    }
    if (f.field < 0) return Skip(true);
    const FieldSpec& fs = f.spec->fields[static_cast<std::size_t>(f.field)];
    FieldState& st = f.states[static_cast<std::size_t>(f.field)];
    f.field = -1;
    const bool isList = fs.kind == Kind::kTextList || fs.kind == Kind::kRecordList;
    if (!isList || k != ValueKind::kArray) {
      Fail(st.failure, f.spec, &fs, KindName(k));
      return Skip(true);
    }
    return PushList(f.spec, &fs, fs.member(f.record));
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

  bool PushList(const RecordSpec* owner, const FieldSpec* field, void* list) {
    Frame& f = frames_[depth_++];
    f = Frame{};
    f.isList = true;
    f.listField = field;
    f.listOwner = owner;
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
  std::optional<Stop> abort_;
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

errs::Error DecodeError(const Failure& f) {
  if (f.field == nullptr) {
    return errs::Error::New(
        fmt::format("json: cannot decode {} into record {} (byte offset {})", f.what, f.record->typeName, f.offset));
  }
  return errs::Error::New(fmt::format("json: cannot decode {} into field {}.{} (byte offset {})", f.what,
                                      f.record->typeName, f.field->key, f.offset));
}

// One parse of `text` into a fresh record; a refusal RapidJSON reports
// (rather than this reader) comes back as its code.
template <typename T>
errs::Result<Record> Parse(std::string_view text, rapidjson::ParseErrorCode& refused) {
  T record{};
  rapidjson::MemoryStream is(text.data(), text.size());
  RecordHandler handler(kSpec<T>, &record, is);
  // Given, so the reader does not make one of its own on the heap.
  ArenaAllocator allocator;
  Reader reader(&allocator);
  const rapidjson::ParseResult ok = reader.Parse<kParseFlags>(is, handler);
  refused = rapidjson::kParseErrorNone;
  if (!ok) {
    if (const auto& stop = handler.Abort()) {
      return errs::Fail(
          errs::Error::New(fmt::format("json: malformed text: {} (byte offset {})", stop->what, stop->offset)));
    }
    refused = ok.Code();
    return errs::Fail(errs::Error::New(
        fmt::format("json: malformed text: {} (byte offset {})", rapidjson::GetParseError_En(ok.Code()), ok.Offset())));
  }
  // The reader takes a NUL byte for the end of the text.
  if (is.Tell() != text.size()) {
    return errs::Fail(errs::Error::New(fmt::format("json: malformed text: a NUL byte (byte offset {})", is.Tell())));
  }
  if (handler.Result().Set()) return errs::Fail(DecodeError(handler.Result()));
  return Record(std::move(record));
}

template <typename T>
errs::Result<Record> Decode(std::string_view text) {
  rapidjson::ParseErrorCode refused = rapidjson::kParseErrorNone;
  auto r = Parse<T>(text, refused);
  if (refused != rapidjson::kParseErrorStringUnicodeSurrogateInvalid && refused != rapidjson::kParseErrorNumberTooBig) {
    return r;
  }
  // Rare: well-formed JSON that RapidJSON refuses; read a softened copy.
  std::string softened(text);
  Soften(softened);
  return Parse<T>(softened, refused);
}

// ---------------------------------------------------------------------------
// Writing: compact, members in field order. A text is escaped as JSON
// requires and no further (quote, backslash and control bytes, the latter
// in lowercase hex; everything else as it is), and each ill-formed UTF-8
// sequence in it becomes one U+FFFD: the lead byte with the continuation
// bytes that could still have completed it, or a lone byte.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the code point at the start of `s` (its first byte at
// least 0x80) when it is well-formed UTF-8; otherwise 0, and `bad` the
// bytes one U+FFFD stands for.
std::size_t Utf8Sequence(std::string_view s, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    low = 0xA0;  // no overlong form
  } else if (lead == 0xED) {
    length = 3;
    high = 0x9F;  // no surrogate
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4;
    low = 0x90;  // no overlong form
  } else if (lead == 0xF4) {
    length = 4;
    high = 0x8F;  // nothing above U+10FFFF
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) {
      bad = i;
      return 0;
    }
  }
  return length;
}

void WriteText(std::string_view s, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run that needs no escape goes in one piece.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++plain;
    }
    out.append(s, i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t n = Utf8Sequence(s.substr(i), bad); n != 0) {
        out.append(s, i, n);
        i += n;
      } else {
        out += kReplacement;
        i += bad;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        constexpr std::string_view kHex = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out += '"';
}

void WriteRecord(const RecordSpec& spec, const void* record, std::string& out) {
  out += '{';
  for (const FieldSpec& fs : spec.fields) {
    if (&fs != spec.fields.data()) out += ',';
    out += '"';
    out += fs.key;
    out += "\":";
    const void* m = fs.member(const_cast<void*>(record));
    switch (fs.kind) {
      case Kind::kInt: {
        char digits[24];
        const auto [end, ec] =
            std::to_chars(std::begin(digits), std::end(digits), *static_cast<const std::int64_t*>(m));
        out.append(std::begin(digits), end);
        break;
      }
      case Kind::kBool:
        out += *static_cast<const bool*>(m) ? "true" : "false";
        break;
      case Kind::kText:
        WriteText(*static_cast<const std::string*>(m), out);
        break;
      case Kind::kTextList: {
        out += '[';
        const auto& list = *static_cast<const std::vector<std::string>*>(m);
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i != 0) out += ',';
          WriteText(list[i], out);
        }
        out += ']';
        break;
      }
      case Kind::kRecordList: {
        out += '[';
        for (std::size_t i = 0, n = fs.list->size(m); i < n; ++i) {
          if (i != 0) out += ',';
          WriteRecord(*fs.elem, fs.list->at(m, i), out);
        }
        out += ']';
        break;
      }
    }
  }
  out += '}';
}

}  // namespace

std::string ToJson(const Record& record) {
  std::string out;
  std::visit([&out](const auto& r) { WriteRecord(kSpec<std::decay_t<decltype(r)>>, &r, out); }, record);
  return out;
}

errs::Result<Record> DecodeRecord(std::uint16_t eventType, std::string_view json) {
  switch (eventType) {
    case Event_ParentToChild_UpdateUserToken:
      return Decode<DataJson_UpdateUserToken>(json);
    case Event_ParentToChild_UpdateCompanyInfo:
      return Decode<DataJson_CompanyInfo>(json);
    case Event_ParentToChild_SoftwareAlarm:
      return Decode<DataJson_SoftwareAlarm>(json);
    case Event_ParentToChild_ProcessAlarm:
      return Decode<DataJson_ProcessAlarm>(json);
    case Event_ParentToChild_CallChildOut:
      return Decode<DataJson_CallChildOut>(json);
    default:
      return Decode<DataJson_Empty>(json);
  }
}

}  // namespace tessaryn::ipc
