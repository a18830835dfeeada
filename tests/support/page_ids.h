// Page ids and the row each names, one table for every test of a call that takes an id
// (jobs and vendors alike): the stores' "id = ?" decides, so a text SQLite reads as the
// whole number 1 names row 1, and nothing else does.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::testing {

struct PageIdCase {
  nlohmann::ordered_json id;
  std::optional<std::int64_t> row;  // the id it names; nullopt: no id at all
};

inline std::vector<PageIdCase> page_id_cases() {
  using J = nlohmann::ordered_json;
  return {
      {J(1), 1},           {J("1"), 1},          {J(" 1"), 1},          {J("1 "), 1},
      {J("\t1\n"), 1},     {J("+1"), 1},         {J("01"), 1},          {J("1.0"), 1},
      {J(" 1.0 "), 1},     {J("1e0"), 1},        {J("0.1e1"), 1},       {J("1."), 1},
      {J(1.0), 1},         {J("-1"), -1},        {J(1.5), {}},          {J("1.5"), {}},
      {J("0x1"), {}},      {J("1_0"), {}},       {J("\u0661"), {}},     {J(""), {}},
      {J("one"), {}},      {J(nullptr), {}},     {J(true), {}},         {J(false), {}},
      {J("1e400"), {}},    {J("- 1"), {}},       {J("9223372036854775808"), {}},
  };
}

}  // namespace quorvane::testing
