// The generic JSON value: decoding any value (and a whole text as a dictionary, for the event lookup) and
// equality, where objects compare as dictionaries whatever their member order. None of them recurses into
// nested values, so no input can exhaust the stack.
#include "modelos/json_value.hpp"

#include <algorithm>
#include <numeric>

#include "modelos/json_reader.hpp"

namespace modelos {
namespace {

// The caller has already found both kinds equal, so only the field that kind uses is compared and
// leftovers in the others don't count. Numbers use ==, which makes 0 and -0 equal and NaN unequal
// to itself.
bool SameScalar(const JsonValue& a, const JsonValue& b) {
  switch (a.kind) {
    case JsonValue::Kind::Absent: return true;
    case JsonValue::Kind::Bool: return a.boolean == b.boolean;
    case JsonValue::Kind::Number: return a.number == b.number;
    case JsonValue::Kind::Text: return a.text == b.text;
    default: return true;
  }
}

// Sorting indices leaves the const object as it is: members b, a give {1, 0}.
std::vector<uint32_t> ByName(const JsonValue& object) {
  std::vector<uint32_t> order(object.members.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return object.members[x].first < object.members[y].first;
  });
  return order;
}

}  // namespace

namespace json {

// Each pass of the outer loop reads one value into `target`; the inner loop then closes finished
// containers until a comma calls for another value. A syntax failure returns false and leaves
// `out` partly filled.
bool ReadAnyValue(Reader& r, int depth, JsonValue& out, std::string& typeFailure, std::string_view where) {
  // The containers being filled, innermost last. A pointer stays valid while it is on the stack: only the
  // innermost container grows.
  std::vector<JsonValue*> open;
  JsonValue* target = &out;
  // The slot is appended before its value is read, and `target` is moved to it. Growth may
  // relocate earlier siblings, but those are finished and no longer in `open`.
  auto beginElement = [&](JsonValue& container) -> bool {
    if (container.kind == JsonValue::Kind::Array) {
      target = &container.items.emplace_back();
      return true;
    }
    auto& member = container.members.emplace_back();
    target = &member.second;
    return ReadMemberName(r, member.first);
  };
  for (;;) {
    if (r.pos == r.end) return FailEnd(r);
    if (!CountValue(r, r.pos)) return false;
    bool valueDone = true;
    switch (*r.pos) {
      case '{':
      case '[': {
        // Checked before the container is entered, so empty ones count too. With `depth` 0 and
        // 9999 containers open, one more is accepted; with 10000 open it is refused.
        if (depth + static_cast<int>(open.size()) + 1 > kMaxDepth) return FailDepth(r, r.pos);
        const bool object = *r.pos == '{';
        target->kind = object ? JsonValue::Kind::Object : JsonValue::Kind::Array;
        ++r.pos;
        SkipSpace(r);
        if (r.pos == r.end) return FailEnd(r);
        // An empty container ends here without being pushed, because the inner loop looks for a
        // comma or a closer only after an element.
        if (*r.pos == (object ? '}' : ']')) {
          ++r.pos;
        } else {
          open.push_back(target);
          if (!beginElement(*target)) return false;
          valueDone = false;
        }
        break;
      }
      case '"':
        target->kind = JsonValue::Kind::Text;
        if (!ReadString(r, target->text)) return false;
        break;
      case 't':
        if (!SkipLiteral(r, "true")) return false;
        target->kind = JsonValue::Kind::Bool;
        target->boolean = true;
        break;
      case 'f':
        if (!SkipLiteral(r, "false")) return false;
        target->kind = JsonValue::Kind::Bool;
        target->boolean = false;
        break;
      case 'n':
        // `target` keeps the Absent kind it was created with, so [1,null] still has two items.
        if (!SkipLiteral(r, "null")) return false;
        break;
      default: {
        // A trailing comma ends up here: in [1,] the byte after the comma is ], which begins no
        // value.
        if (KindOf(*r.pos) != Kind::Number) return FailAt(r, r.pos, "looking for beginning of value");
        NumberToken token;
        if (!ScanNumber(r, token)) return false;
        if (NumberToDouble(token, target->number)) {
          target->kind = JsonValue::Kind::Number;
        } else if (typeFailure.empty()) {
          typeFailure = TypeFailureText(NumberFound(token), where, "float", r.Offset(token.begin));
        }
      }
    }
    if (!valueDone) continue;
    // One value can finish several containers. After the 2 in [[1,2]], the first ] closes the
    // inner array, the second the outer one, and the empty stack ends the read just past the
    // value.
    for (;;) {
      if (open.empty()) return true;
      JsonValue& container = *open.back();
      const bool object = container.kind == JsonValue::Kind::Object;
      SkipSpace(r);
      if (r.pos == r.end) return FailEnd(r);
      if (*r.pos == ',') {
        ++r.pos;
        SkipSpace(r);
        if (!beginElement(container)) return false;
        break;
      }
      if (*r.pos != (object ? '}' : ']')) {
        return FailAt(r, r.pos, object ? "after object key:value pair" : "after array element");
      }
      ++r.pos;
      // Merging moves members about, so it waits for the closing brace, when no pointer into this
      // object's members is left on the stack.
      if (object) MergeRepeatedMembers(container.members);
      open.pop_back();
    }
  }
}

// {"a":1,"b":2,"a":3} becomes a:3, b:2.
void MergeRepeatedMembers(std::vector<std::pair<std::string, JsonValue>>& members) {
  const size_t n = members.size();
  if (n < 2) return;
  bool repeated = false;
  // Up to 16 names are compared pairwise, at most 120 comparisons, so a small object without
  // repeats returns before anything is allocated. Larger ones go straight to the sort.
  if (n <= 16) {
    for (size_t i = 1; i < n && !repeated; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (members[i].first == members[j].first) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
  }
  // Group equal names (stable, so each group runs in text order), then give each group's first position
  // the group's last value and drop the rest.
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
  std::vector<bool> dropped(n, false);
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && members[order[e]].first == members[order[g]].first) ++e;
    if (e - g > 1) {
      // For names a, b, a the order is 0, 2, 1. The group of a covers g = 0 to e = 2, so member 0
      // takes the value of member 2, and index 2 is dropped.
      members[order[g]].second = std::move(members[order[e - 1]].second);
      for (size_t k = g + 1; k < e; ++k) dropped[order[k]] = true;
    }
    g = e;
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    // `kept` never passes i, so a move overwrites only a slot that was dropped or already moved
    // from. The test avoids moving a member onto itself.
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

}  // namespace json

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != JsonValue::Kind::Object && a.kind != JsonValue::Kind::Array) return SameScalar(a, b);
  // Pairs still to compare. Their order doesn't affect the result, since one mismatch decides it.
  std::vector<std::pair<const JsonValue*, const JsonValue*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind != y->kind) return false;
    if (x->kind == JsonValue::Kind::Array) {
      if (x->items.size() != y->items.size()) return false;
      for (size_t i = 0; i < x->items.size(); ++i) pending.emplace_back(&x->items[i], &y->items[i]);
    } else if (x->kind == JsonValue::Kind::Object) {
      // With equal counts, pairing the sorted names exposes a difference: a, b against a, c fails
      // at index 1.
      if (x->members.size() != y->members.size()) return false;
      const auto xs = ByName(*x);
      const auto ys = ByName(*y);
      for (size_t i = 0; i < xs.size(); ++i) {
        const auto& xm = x->members[xs[i]];
        const auto& ym = y->members[ys[i]];
        if (xm.first != ym.first) return false;
        pending.emplace_back(&xm.second, &ym.second);
      }
    } else if (!SameScalar(*x, *y)) {
      return false;
    }
  }
  return true;
}

// `out` is cleared first and filled only at the end, so a failure of either sort leaves it empty.
std::string DecodeJsonObject(std::string_view json, std::vector<std::pair<std::string, JsonValue>>& out) {
  out.clear();
  json::Reader r(json);
  json::SkipSpace(r);
  if (r.pos == r.end) {
    json::FailEnd(r);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(r.failure);
  }
  const char* start = r.pos;
  const json::Kind kind = json::KindOf(*start);
  if (kind != json::Kind::Object) {
    // The whole text is validated before its type is judged, so a broken array is reported as a
    // syntax failure, and only a well-formed one as the wrong type.
    if (!json::SkipValue(r, 0) || !json::ExpectEnd(r)) return std::move(r.failure);
    if (kind == json::Kind::Null) return {};
    return json::TypeFailureText(json::KindName(kind), "a dictionary", "object", r.Offset(start));
  }
  JsonValue whole;
  std::string typeFailure;
  if (!json::ReadAnyValue(r, 0, whole, typeFailure, "a dictionary member") || !json::ExpectEnd(r)) {
    return std::move(r.failure);
  }
  // Looked at only after ExpectEnd, so a syntax failure later in the text takes precedence over an
  // earlier number that was too large.
  if (!typeFailure.empty()) return typeFailure;
  out = std::move(whole.members);
  return {};
}

}  // namespace modelos
