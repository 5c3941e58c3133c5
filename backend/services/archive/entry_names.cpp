/*
 * Keeps the names within one archive distinct by counting, per name, how often it was requested or
 * handed out.
 */
#include "backend/services/archive/entry_names.h"

namespace services {
namespace {

std::string numbered(const std::string& name, int number) {
  size_t dot = name.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  return base + "_" + std::to_string(number) + extension;
}

}  // namespace

std::string ArchiveEntryNames::Take(const std::string& name) {
  std::string final_name = name;
  int& asked = counts_[name];
  if (asked > 0) final_name = numbered(name, asked + 1);
  ++asked;
  // If a_2.txt is already taken, a second a.txt tries a_2.txt and ends as a_2_2.txt.
  while (final_name != name && counts_[final_name] > 0) {
    int& taken = counts_[final_name];
    std::string next = numbered(final_name, taken + 1);
    ++taken;
    final_name = next;
  }
  // Counted too, so that a later request for this very name gets a number.
  if (final_name != name) ++counts_[final_name];
  return final_name;
}

}  // namespace services
