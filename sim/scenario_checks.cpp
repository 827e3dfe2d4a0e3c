/*
 * Checks scenario JSON against shapes. A Shape maps each key to one letter naming the kind of
 * value it allows. check_keys refuses any key the shape lacks and any value of the wrong kind,
 * while require and check_name demand keys separately. Each failure goes through fail with a
 * message naming the dotted place that join builds. Callers run check_keys before non_negative or
 * check_name, which read values whose kind it has already proved.
 */
#include "sim/scenario_checks.h"

#include "sim/simulated_service.h"

namespace tavrin::sim::scenario_checks {

namespace {

const char* shape_name(char t) {
    switch (t) {
    case 's': return "a string";
    case 'i': return "an integer";
    case 'b': return "true or false";
    case 'o': return "an object";
    case 'a': return "an array";
    case '*': return "any JSON value";
    // Letter 'x', and any letter not listed above, lands here.
    default: return "a string or an integer";
    }
}

bool fits(const json& v, char t) {
    switch (t) {
    case 's': return v.is_string();
    case 'i': return v.is_number_integer();
    case 'b': return v.is_boolean();
    case 'o': return v.is_object();
    case 'a': return v.is_array();
    case '*': return true;
    default: return v.is_string() || v.is_number_integer();
    }
}

void check_object(const json& v, const std::string& where) {
    // An empty place means the top-level document itself.
    if (!v.is_object()) fail(where.empty() ? "the document must be a JSON object" : "\"" + where + "\" must be an object");
}

}  // namespace

void fail(const std::string& what) { throw ScenarioError("scenario: " + what); }

std::string join(const std::string& where, const std::string& key) {
    // For example, place "account" and key "NickName" give "account.NickName", and an empty place
    // gives the bare key.
    return where.empty() ? key : where + "." + key;
}

void check_keys(const json& obj, const Shape& shape, const std::string& where) {
    check_object(obj, where);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        auto s = shape.find(it.key());
        if (s == shape.end()) fail("unknown key \"" + join(where, it.key()) + "\"");
        if (!fits(it.value(), s->second))
            fail("\"" + join(where, it.key()) + "\" must be " + shape_name(s->second));
    }
}

void require(const json& obj, const std::string& key, const std::string& where) {
    if (!obj.contains(key)) fail("\"" + join(where, key) + "\" is missing");
}

int64_t non_negative(const json& obj, const std::string& key, const std::string& where) {
    int64_t v = obj.at(key).get<int64_t>();
    if (v < 0) fail("\"" + join(where, key) + "\" must not be negative");
    return v;
}

void overlay(json& base, const json& given) {
    // The overlay is shallow: a given nested object replaces the default's whole object rather
    // than merging into it.
    for (auto it = given.begin(); it != given.end(); ++it) base[it.key()] = it.value();
}

void check_name(const json& rec, const std::string& where) {
    require(rec, "UserName", where);
    if (rec.at("UserName").get<std::string>().empty()) fail("\"" + where + ".UserName\" is empty");
}

}  // namespace tavrin::sim::scenario_checks
