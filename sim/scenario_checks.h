// How the scenario's parts are checked: each object against the shape of its
// keys, with messages that name the place. Shared by the scenario's files
// (scenario.cpp, scenario_records.cpp) only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::sim::scenario_checks {

using json = nlohmann::json;

// s: string, i: integer, b: boolean, o: object, a: array, x: string or integer, *: anything
using Shape = std::map<std::string, char>;

// Throws ScenarioError("scenario: " + what).
[[noreturn]] void fail(const std::string& what);
std::string join(const std::string& where, const std::string& key);
// Every key of `obj` is in `shape`, with a value of its kind.
void check_keys(const json& obj, const Shape& shape, const std::string& where);
void require(const json& obj, const std::string& key, const std::string& where);
int64_t non_negative(const json& obj, const std::string& key, const std::string& where);
// The given keys over the defaults.
void overlay(json& base, const json& given);
// A record's UserName is there and not empty.
void check_name(const json& rec, const std::string& where);

}  // namespace tavrin::sim::scenario_checks
