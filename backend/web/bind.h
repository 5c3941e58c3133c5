/*
 * Turns a JSON request body into a plain record, driven by a list of fields that pair a JSON key
 * with a pointer to a member. BindJSON parses the body, then takes the fields in list order, and
 * the C++ type of each target member decides which check and conversion apply. The first error
 * ends the bind and the half-filled record is dropped, so callers get either a whole record or one
 * message.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"

namespace web {

// One member of a request record: its JSON key, where it lands in the record,
// and whether it must be present and non-empty.
template <typename T>
struct JSONField {
  using Target = std::variant<std::string T::*, std::optional<std::string> T::*, int64_t T::*,
                              std::optional<int64_t> T::*, double T::*, std::optional<double> T::*,
                              bool T::*, std::optional<bool> T::*, std::vector<std::string> T::*,
                              std::optional<std::vector<std::string>> T::*,
                              std::vector<int64_t> T::*, nlohmann::json T::*>;
  // A view, so the text behind it must outlive the bind; a string literal does.
  std::string_view key;
  // A type added to Target needs its own branch in BindJSON, or it falls into the last one, which
  // assigns the raw JSON without a check.
  Target target;
  // Refuses empty values as well as absent ones, by the measure of IsEmptyValue.
  bool required = false;
};

namespace bind_detail {

std::string TypeError(std::string_view key, std::string_view expected);
std::string RequiredError(std::string_view key);
bool IsEmptyValue(const nlohmann::json& value);
std::optional<std::string> ReadString(const nlohmann::json& value, std::string_view key, std::string& out);
std::optional<std::string> ReadInt(const nlohmann::json& value, std::string_view key, int64_t& out);
std::optional<std::string> ReadDouble(const nlohmann::json& value, std::string_view key, double& out);
std::optional<std::string> ReadBool(const nlohmann::json& value, std::string_view key, bool& out);
platform::Result<nlohmann::json> ParseObject(std::string_view body);

template <typename T, typename Reader, typename Value>
std::optional<std::string> ReadInto(const nlohmann::json& value, std::string_view key, Value& out,
                                    Reader reader) {
  return reader(value, key, out);
}

}  // namespace bind_detail

// Binds a JSON object body into a fixed record. Members the record does not
// name are ignored; null counts as absent. The error text is the binder's
// own, for callers to put after their own prefix.
template <typename T>
platform::Result<T> BindJSON(std::string_view body, std::initializer_list<JSONField<T>> fields) {
  using namespace bind_detail;
  auto parsed = ParseObject(body);
  if (!parsed.ok()) return parsed.error();
  // Refers into `parsed`, which therefore has to live until the fields are read.
  const nlohmann::json& object = *parsed;
  // Value-initialized, so a member that is absent and not required keeps the default the record
  // declares, or zero or empty where it declares none.
  T record{};
  // With two bad members in the body, the one earlier in this list is reported, whatever their
  // order in the JSON.
  for (const auto& field : fields) {
    auto it = object.find(field.key);
    // Because null stops here, no reader sees it, and an optional member sent as null stays unset.
    bool present = it != object.end() && !it->is_null();
    if (!present) {
      if (field.required) return platform::Error{RequiredError(field.key)};
      continue;
    }
    const nlohmann::json& value = *it;
    // The lambda is compiled once for each member type in Target. Its return type is spelled out
    // because some branches return a bare nullopt and others a string.
    std::optional<std::string> error = std::visit(
        [&](auto member) -> std::optional<std::string> {
          using Member = std::remove_reference_t<decltype(record.*member)>;
          // A reference into the record, so the readers fill the member directly.
          Member& out = record.*member;
          if constexpr (std::is_same_v<Member, std::string>) {
            return ReadString(value, field.key, out);
          } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
            // The reader needs a plain string to fill; the optional is set only after a successful
            // read, so a set optional means the member was sent.
            std::string v;
            auto e = ReadString(value, field.key, v);
            if (!e) out = std::move(v);
            return e;
          } else if constexpr (std::is_same_v<Member, int64_t>) {
            return ReadInt(value, field.key, out);
          } else if constexpr (std::is_same_v<Member, std::optional<int64_t>>) {
            int64_t v = 0;
            auto e = ReadInt(value, field.key, v);
            if (!e) out = v;
            return e;
          } else if constexpr (std::is_same_v<Member, double>) {
            return ReadDouble(value, field.key, out);
          } else if constexpr (std::is_same_v<Member, std::optional<double>>) {
            double v = 0;
            auto e = ReadDouble(value, field.key, v);
            if (!e) out = v;
            return e;
          } else if constexpr (std::is_same_v<Member, bool>) {
            return ReadBool(value, field.key, out);
          } else if constexpr (std::is_same_v<Member, std::optional<bool>>) {
            bool v = false;
            auto e = ReadBool(value, field.key, v);
            if (!e) out = v;
            return e;
          } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
            if (!value.is_array()) return TypeError(field.key, "an array of strings");
            for (const auto& item : value) {
              std::string v;
              // The item's own error is replaced by one about the whole member: ["a", 1] under
              // "tags" gives member "tags" must be an array of strings.
              if (ReadString(item, field.key, v)) return TypeError(field.key, "an array of strings");
              // Items before a bad one are already in the record by then, which does no harm
              // because the error discards the record.
              out.push_back(std::move(v));
            }
            return std::nullopt;
          } else if constexpr (std::is_same_v<Member, std::optional<std::vector<std::string>>>) {
            // Present (even as an empty list) is told apart from absent.
            if (!value.is_array()) return TypeError(field.key, "an array of strings");
            std::vector<std::string> items;
            for (const auto& item : value) {
              std::string v;
              if (ReadString(item, field.key, v)) return TypeError(field.key, "an array of strings");
              items.push_back(std::move(v));
            }
            // Assigned once the whole list is read; [] gives a set optional holding an empty
            // vector.
            out = std::move(items);
            return std::nullopt;
          } else if constexpr (std::is_same_v<Member, std::vector<int64_t>>) {
            if (!value.is_array()) return TypeError(field.key, "an array of integers");
            for (const auto& item : value) {
              int64_t v = 0;
              if (ReadInt(item, field.key, v)) return TypeError(field.key, "an array of integers");
              out.push_back(v);
            }
            return std::nullopt;
          } else {
            // Takes any value but null as it is; its shape is for the caller to check.
            out = value;
            return std::nullopt;
          }
        },
        field.target);
    if (error) return platform::Error{*error};
    // Comes after the read, so a wrong type is reported ahead of emptiness: for a required string,
    // 0 gives "must be a string" and "" gives "is required".
    if (field.required && IsEmptyValue(value)) return platform::Error{RequiredError(field.key)};
  }
  return record;
}

}  // namespace web
