#include "util/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/random.h"
#include "util/search_text.h"
#include "util/secret.h"

namespace tolvarin::json {

namespace {

// ------------------------------------------------------------ parsing

// Member names are found by a keyed hash (SipHash-1-3). Its key is drawn at
// random once per process, so no text can be written whose names all land
// in the same slot and bring back the cost of searching them one by one.
class NameHash {
 public:
  NameHash() {
    std::array<std::uint8_t, 16> key = util::random_array<16>();
    std::memcpy(&k0_, key.data(), 8);
    std::memcpy(&k1_, key.data() + 8, 8);
  }

  std::uint64_t operator()(std::string_view s) const {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0_;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1_;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0_;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1_;
    auto round = [&] {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    };
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t m = 0;
      for (std::size_t k = 0; k < 8; ++k) m |= std::uint64_t{static_cast<unsigned char>(s[i + k])} << (8 * k);
      v3 ^= m;
      round();
      v0 ^= m;
    }
    std::uint64_t last = std::uint64_t{n & 0xff} << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{static_cast<unsigned char>(s[i + k])} << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

const NameHash& name_hash() {
  static const NameHash hash;
  return hash;
}

// An object's members as the list they are kept in (the object's own
// operator[] looks a name up).
using Members = Json::object_t::Container;

// The positions of an object's members by name, for objects too long to
// search one by one: open addressing, at most half full. A slot keeps the
// low half of the name's hash (enough to place it in any table that fits in
// memory) and the position, in 8 bytes: a long object's table is read at
// random, and the smaller it is the more of it stays in the cache.
class MemberIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Positions are kept in 32 bits.
  static constexpr std::size_t kMaxMembers = std::numeric_limits<std::uint32_t>::max() - 1;

  bool empty() const { return slots_.empty(); }

  // Starts fetching the slot a name of this hash is looked up from.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::uint32_t>(hash) & (slots_.size() - 1)]);
  }

  // Indexes every member of `members` (done once, when the object grows past
  // a short one).
  void build(const Members& members) {
    for (std::size_t i = 0; i < members.size(); ++i) add(name_hash()(members[i].first), i);
  }

  std::size_t find(const Members& members, std::uint64_t hash, std::string_view name) const {
    if (slots_.empty()) return kNone;
    const auto tag = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.position == kEmpty) return kNone;
      if (slot.tag == tag && members[slot.position].first == name) return slot.position;
    }
  }

  // `position` is below kMaxMembers.
  void add(std::uint64_t hash, std::size_t position) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(Slot{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(position)});
    ++used_;
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = kEmpty;
  };

  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = slot.tag & mask;
    while (slots_[at].position != kEmpty) at = (at + 1) & mask;
    slots_[at] = slot;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    for (const Slot& slot : old) {
      if (slot.position != kEmpty) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Builds the value from nlohmann's SAX events, like its own DOM builder, but
// notes members given twice (see the header) and bounds the nesting depth.
// Members are appended to the object's list directly: the library's own
// insertion searches the list first, which makes an object of n members cost
// n² comparisons. Names are searched here instead, one by one while the
// object is short and through an index once it is longer.
class Builder {
 public:
  Json root;
  std::string error;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return put(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }

  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    Members& members = frame.node->get_ref<Json::object_t&>();
    if (members.size() >= MemberIndex::kMaxMembers) {
      error = "an object has more than " + std::to_string(MemberIndex::kMaxMembers) + " members";
      return false;
    }
    if (frame.index.empty() && members.size() < kShortObject) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          note_repeat(frame, members, i, members.size());
          pending_ = &members[i].second;
          return true;
        }
      }
      members.emplace_back(std::move(name), Json());
      pending_ = &members.back().second;
      return true;
    }
    // A longer object: the member is taken as a new one, and checked against
    // the index a few members later, once the slot its name hashes to has
    // been fetched from memory.
    if (frame.index.empty()) frame.index.build(members);
    const std::uint64_t hash = name_hash()(name);
    frame.index.prefetch(hash);
    if (frame.waiting_count == kLookAhead) resolve_oldest(frame, members);
    members.emplace_back(std::move(name), Json());
    frame.waiting[(frame.waiting_first + frame.waiting_count) % kLookAhead] = Waiting{members.size() - 1, hash};
    ++frame.waiting_count;
    pending_ = &members.back().second;
    return true;
  }

  bool end_object() {
    Frame& frame = frames_.back();
    Members& members = frame.node->get_ref<Json::object_t&>();
    while (frame.waiting_count > 0) resolve_oldest(frame, members);
    if (frame.removed_count > 0) {
      // Later occurrences of repeated members leave the list, which keeps the
      // first occurrences in their order.
      Members kept;
      kept.reserve(members.size() - frame.removed_count);
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i >= frame.removed.size() || !frame.removed[i]) kept.push_back(std::move(members[i]));
      }
      members = std::move(kept);
    }
    if (!frame.repeats.empty()) {
      // The mark's name is never valid UTF-8, so no parsed member has it.
      members.emplace_back(std::string(kDuplicatesMember), std::move(frame.repeats));
    }
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const Json::exception& ex) {
    error = clean_message(ex.what(), last_token);
    return false;
  }

  // nlohmann's texts start with "[json.exception.parse_error.101] " and may
  // quote the bytes read last ("; last read: '...'"); those bytes can be
  // confidential input, and need not be UTF-8, so they are cut out.
  static std::string clean_message(std::string text, const std::string& last_token) {
    if (!text.empty() && text.front() == '[') {
      auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    if (!last_token.empty()) {
      std::string quoted = "; last read: '" + last_token + "'";
      auto at = text.find(quoted);
      if (at != std::string::npos) text.erase(at, quoted.size());
    }
    return text;
  }

 private:
  // Up to this many members, a name is searched one by one.
  static constexpr std::size_t kShortObject = 16;

  // How many members of a long object wait for their check at most.
  static constexpr std::size_t kLookAhead = 8;

  // A member taken as new, still to be checked against the index.
  struct Waiting {
    std::size_t position = 0;
    std::uint64_t hash = 0;
  };

  struct Frame {
    Json* node;
    Json repeats = Json::array();
    MemberIndex index = {};        // objects past kShortObject members
    std::vector<bool> noted = {};  // by position: a repeat of it was noted
    // Members of a long object waiting for their check, oldest first (a
    // ring), and the later occurrences of repeated members found so far,
    // which leave the list when the object ends.
    std::array<Waiting, kLookAhead> waiting = {};
    std::size_t waiting_first = 0;
    std::size_t waiting_count = 0;
    std::vector<bool> removed = {};
    std::size_t removed_count = 0;
  };

  // A repeat of the member at `first`, met when `seen` distinct members were
  // known: the first repeat of a name is noted (a reader stops at it) with
  // the value of the first occurrence; the caller then lets the last value
  // win.
  static void note_repeat(Frame& frame, const Members& members, std::size_t first, std::size_t seen) {
    if (frame.noted.size() <= first) frame.noted.resize(members.size(), false);
    if (frame.noted[first]) return;
    frame.noted[first] = true;
    frame.repeats.push_back(Json::array({members[first].first, seen, members[first].second}));
  }

  // Checks the oldest waiting member. Members are checked in their order,
  // so every member before it has been checked: the distinct members known
  // when it came are those before it that were not repeats.
  static void resolve_oldest(Frame& frame, Members& members) {
    const Waiting w = frame.waiting[frame.waiting_first];
    frame.waiting_first = (frame.waiting_first + 1) % kLookAhead;
    --frame.waiting_count;
    const std::size_t first = frame.index.find(members, w.hash, members[w.position].first);
    if (first == MemberIndex::kNone) {
      frame.index.add(w.hash, w.position);
      return;
    }
    note_repeat(frame, members, first, w.position - frame.removed_count);
    members[first].second = std::move(members[w.position].second);
    if (frame.removed.size() <= w.position) frame.removed.resize(members.size(), false);
    frame.removed[w.position] = true;
    ++frame.removed_count;
  }

  Json* put(Json&& value) {
    if (frames_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& top = *frames_.back().node;
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  bool open(Json&& container) {
    if (frames_.size() >= kMaxDepth) {
      error = "recursion limit exceeded: more than " + std::to_string(kMaxDepth) +
              " nested objects or arrays";
      return false;
    }
    Json* node = put(std::move(container));
    frames_.push_back(Frame{node});
    return true;
  }

  std::vector<Frame> frames_;
  Json* pending_ = nullptr;
};

// ------------------------------------------------------------ describing

// Appends one Unicode scalar as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`; U+FFFD (consuming one byte) when invalid.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0 < 0x80 ? b0 : 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// A text between double quotes, escaped for reading in an error message:
// quote, backslash, \t \r \n \0 by name, other control characters as \u{..}.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_scalar(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// A decimal written positionally, shortest form that reads back, with ".0"
// added to whole values: 1.5, 60.0, 100000000000000000000.0, 0.0001.
std::string plain_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc{}) return "?";
  std::string out(buf, end);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string backquoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

bool is_mark(std::string_view name) { return name == kDuplicatesMember; }

}  // namespace

// ------------------------------------------------------------ parsing

std::expected<Json, std::string> parse(std::string_view text) {
  Builder builder;
  try {
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
      return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    }
  } catch (const Json::exception& e) {
    return std::unexpected(Builder::clean_message(e.what(), {}));
  }
  return std::move(builder.root);
}

bool has_duplicate_marks(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_mark(it.key()) || has_duplicate_marks(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_duplicate_marks(element)) return true;
    }
  }
  return false;
}

void strip_duplicate_marks(Json& value) {
  if (value.is_object()) {
    value.erase(std::string(kDuplicatesMember));
    for (auto& [name, member] : value.items()) strip_duplicate_marks(member);
  } else if (value.is_array()) {
    for (auto& element : value) strip_duplicate_marks(element);
  }
}

// ------------------------------------------------------------ writing

namespace {
std::string dump(const Json& value, int indent) {
  if (has_duplicate_marks(value)) {
    Json copy = value;
    strip_duplicate_marks(copy);
    return copy.dump(indent, ' ', false, Json::error_handler_t::replace);
  }
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Binary values never come from parsing or encoding: this subtype marks the
// text of a value written ahead.
constexpr std::uint8_t kPrewrittenSubtype = 0x4a;

// A value written in pieces is an array whose first entry is an empty
// binary value of this subtype, followed by the pieces as texts.
constexpr std::uint8_t kPiecesSubtype = 0x4b;

bool is_pieces(const Json& value) {
  if (!value.is_array() || value.empty() || !value.front().is_binary()) return false;
  const auto& bytes = value.front().get_binary();
  return bytes.has_subtype() && bytes.subtype() == kPiecesSubtype;
}

// Whether `value` holds a value written ahead, as itself or as one of its
// members or entries (where an answer puts it).
bool holds_prewritten(const Json& value) {
  if (is_prewritten(value)) return true;
  if (!value.is_object() && !value.is_array()) return false;
  for (const auto& element : value) {
    if (is_prewritten(element)) return true;
  }
  return false;
}

void append_prewritten(std::string& out, const Json& value) {
  if (const auto* text = prewritten_text(value)) {
    out.append(text->begin(), text->end());
  } else if (is_pieces(value)) {
    for (std::size_t i = 1; i < value.size(); ++i) out += value[i].get_ref<const std::string&>();
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_mark(it.key())) continue;
      if (!first) out += ',';
      first = false;
      detail::write_string(out, it.key());
      out += ':';
      append_prewritten(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      append_prewritten(out, element);
    }
    out += ']';
  } else {
    out += dump(value, -1);
  }
}
}  // namespace

std::string compact(const Json& value) {
  if (!holds_prewritten(value)) return dump(value, -1);
  std::string out;
  append_prewritten(out, value);
  return out;
}

Json prewritten(std::string text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kPrewrittenSubtype);
}

const Json::binary_t* prewritten_text(const Json& value) {
  if (!value.is_binary()) return nullptr;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kPrewrittenSubtype ? &bytes : nullptr;
}

Json prewritten(std::vector<std::string> pieces) {
  Json value = Json::array();
  value.get_ref<Json::array_t&>().reserve(pieces.size() + 1);
  value.push_back(Json::binary({}, kPiecesSubtype));
  for (std::string& piece : pieces) value.push_back(Json(std::move(piece)));
  return value;
}

bool is_prewritten(const Json& value) { return prewritten_text(value) != nullptr || is_pieces(value); }

std::string take_prewritten(Json&& value, std::string_view before, std::string_view after) {
  std::string out;
  if (const auto* text = prewritten_text(value)) {
    out.reserve(before.size() + text->size() + after.size());
    out += before;
    out.append(text->begin(), text->end());
    value = Json();
  } else if (is_pieces(value)) {
    std::size_t size = before.size() + after.size();
    for (std::size_t i = 1; i < value.size(); ++i) size += value[i].get_ref<const std::string&>().size();
    // Reserved, not yet written: the pages of the text are taken as the
    // pieces are copied in, while the pieces' are given back.
    out.reserve(size);
    out += before;
    for (std::size_t i = 1; i < value.size(); ++i) {
      std::string& piece = value[i].get_ref<std::string&>();
      out += piece;
      std::string().swap(piece);
    }
    value = Json();
  } else {
    out += before;
    out += compact(value);
    value = Json();
  }
  out += after;
  return out;
}

std::string indented(const Json& value) { return dump(value, 2); }

// ------------------------------------------------------------ error texts

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + plain_decimal(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  std::string out = "invalid type: " + describe(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid value: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string out = "unknown variant " + backquoted(value);
  if (names.empty()) return out + ", there are no variants";
  out += ", expected ";
  if (names.size() == 1) return out + backquoted(names[0]);
  if (names.size() == 2) return out + backquoted(names[0]) + " or " + backquoted(names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backquoted(names[i]);
  }
  return out;
}

std::string struct_with_elements(std::string_view record, std::size_t count) {
  std::string out = "struct ";
  out += record;
  out += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return out;
}

// ------------------------------------------------------------ decoding

namespace detail {

std::expected<std::string, std::string> decode_string(const Json& j) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  return j.get_ref<const std::string&>();
}

std::expected<bool, std::string> decode_bool(const Json& j) {
  if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
  return j.get<bool>();
}

std::expected<double, std::string> decode_double(const Json& j) {
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  if (j.is_number_float()) return j.get<double>();
  return std::unexpected(invalid_type(j, "f64"));
}

std::expected<Json, std::string> decode_any(const Json& j) {
  Json copy = j;
  strip_duplicate_marks(copy);
  return copy;
}

std::expected<std::int64_t, std::string> decode_signed(const Json& j, std::int64_t min,
                                                       std::int64_t max, std::string_view name) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) {
      return std::unexpected(invalid_value("integer `" + std::to_string(u) + "`", name));
    }
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i < min || i > max) {
      return std::unexpected(invalid_value("integer `" + std::to_string(i) + "`", name));
    }
    return i;
  }
  return std::unexpected(invalid_type(j, name));
}

std::expected<std::uint64_t, std::string> decode_unsigned(const Json& j, std::uint64_t max,
                                                          std::string_view name) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > max) return std::unexpected(invalid_value("integer `" + std::to_string(u) + "`", name));
    return u;
  }
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return std::unexpected(invalid_value("integer `" + std::to_string(i) + "`", name));
    }
    return static_cast<std::uint64_t>(i);
  }
  return std::unexpected(invalid_type(j, name));
}

std::expected<std::size_t, std::string> decode_choice(const Json& j,
                                                      std::span<const std::string_view> names) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  const auto& value = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value) return i;
  }
  return std::unexpected(unknown_variant(value, names));
}

std::string invalid_sequence(const Json& j) { return invalid_type(j, "a sequence"); }

Json encode_double(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

bool is_plain_text(std::string_view text) {
  // One pass over the bytes; the UTF-8 check only for a text that has bytes
  // beyond ASCII (most have none).
  bool beyond_ascii = false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '\\') return false;
    beyond_ascii |= b >= 0x80;
  }
  return !beyond_ascii || util::is_valid_utf8(text);
}

void write_string(std::string& out, std::string_view text) {
  // Most texts need no escape: copied as they are. Any other goes through
  // the library's writer, which escapes and replaces as compact() does.
  if (is_plain_text(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_double(std::string& out, double d) { out += encode_double(d).dump(); }

void write_json(std::string& out, const Json& value) { out += compact(value); }

}  // namespace detail

// ------------------------------------------------------------ records

RecordReader::RecordReader(const Json& value, std::string_view record,
                           std::span<const std::string_view> members)
    : value_(value), record_(record), members_(members) {
  if (value.is_object()) {
    form_ = Form::Object;
    auto mark = value.find(std::string(kDuplicatesMember));
    if (mark != value.end() && mark->is_array()) marks_ = &*mark;
  } else if (value.is_array()) {
    form_ = Form::Array;
  } else {
    form_ = Form::Invalid;
    fail(Rank{-1, 0, 0}, invalid_type(value, "struct " + std::string(record)));
  }
}

RecordReader::Slot RecordReader::find(std::string_view name, bool required) {
  if (form_ == Form::Invalid) return {};
  auto declared = std::find(members_.begin(), members_.end(), name);
  if (declared == members_.end()) {
    // A reader that asks for a member it did not declare is a programming
    // error; fail loudly rather than read a wrong position.
    fail(Rank{-1, 1, 0}, "struct " + std::string(record_) + " declares no member " +
                             backquoted(name));
    return {};
  }
  auto index = static_cast<std::size_t>(declared - members_.begin());

  if (form_ == Form::Array) {
    if (index < value_.size()) return Slot{&value_[index], Rank{0, index, 0}};
    fail(Rank{0, value_.size(), 0}, "invalid length " + std::to_string(value_.size()) +
                                        ", expected " + struct_with_elements(record_, members_.size()));
    return {};
  }

  // Object form. Distinct members keep the order of their first occurrence;
  // a repeat that came when `seen` members were known sits between the
  // (seen-1)-th and the seen-th of them: rank 2*(seen-1)+1 against 2*i.
  std::size_t position = 0;
  for (auto it = value_.begin(); it != value_.end(); ++it, ++position) {
    if (it.key() != name) continue;
    const Json* first = &it.value();
    if (marks_ != nullptr) {
      std::size_t tie = 0;
      for (const auto& entry : *marks_) {
        if (entry.size() == 3 && entry[0].is_string() && entry[0].get_ref<const std::string&>() == name &&
            entry[1].is_number_unsigned()) {
          auto seen = entry[1].get<std::size_t>();
          fail(Rank{0, seen == 0 ? 0 : 2 * seen - 1, tie}, "duplicate field " + backquoted(name));
          first = &entry[2];
          break;
        }
        ++tie;
      }
    }
    return Slot{first, Rank{0, 2 * position, 0}};
  }
  if (required) fail(Rank{1, index, 0}, "missing field " + backquoted(name));
  return {};
}

void RecordReader::fail(Rank at, std::string text) {
  if (!error_ || at < error_->at) error_ = Error{at, std::move(text)};
}

void RecordReader::check_extra_values() {
  if (form_ == Form::Array && !error_ && value_.size() > members_.size()) {
    error_ = Error{Rank{0, value_.size(), 0},
                   "invalid length " + std::to_string(value_.size()) +
                       ", expected fewer elements in array"};
  }
}

// ------------------------------------------------------------ command arguments

void wipe_texts(Json& value) {
  if (value.is_string()) {
    util::secure_wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_texts(element);
  }
}

void Args::wipe_texts() {
  if (payload_) json::wipe_texts(*payload_);
}

Args::Args(std::string command, Json payload)
    : command_(std::move(command)), payload_(std::move(payload)) {}

Args Args::bytes_payload(std::string command) {
  return Args(std::move(command), BytesTag{});
}

std::expected<const Json*, std::string> Args::lookup(std::string_view key) const {
  if (!payload_) {
    return std::unexpected(reject(key, "command " + command_ + " expected a value for key " +
                                           std::string(key) +
                                           " but the IPC call used a bytes payload"));
  }
  if (!payload_->is_object() || is_mark(key)) return nullptr;
  auto it = payload_->find(std::string(key));
  if (it == payload_->end()) return nullptr;
  return &*it;
}

std::string Args::missing_cause(std::string_view key) const {
  return "command " + command_ + " missing required key " + std::string(key);
}

std::string Args::reject(std::string_view key, std::string_view cause) const {
  std::string out = "invalid args " + backquoted(key) + " for command " + backquoted(command_) + ": ";
  out += cause;
  return out;
}

}  // namespace tolvarin::json
