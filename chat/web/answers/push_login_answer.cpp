/*
 * Reads the push login answer whole with nlohmann::json in its non-throwing mode and takes its
 * three fields as text through text_of. A missing or null field becomes empty and an integer
 * becomes its digits. A body that is not an object, any other field shape, or an empty ret raises
 * MalformedAnswer.
 */
#include "chat/web/answers/push_login_answer.h"

#include <nlohmann/json.hpp>

#include "chat/web/answers/answer_readers.h"

namespace tavrin::web {

namespace {

using nlohmann::json;

std::string text_of(const json& doc, const char* key)
{
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<long long>());
    if (it->is_number_unsigned())
        return std::to_string(it->get<unsigned long long>());
    throw MalformedAnswer(std::string("field is not text: ") + key);
}

}  // namespace

PushLoginAnswer parse_push_login_answer(std::string_view body)
{
    // A small answer: read whole (the reader keeps its own stack, so no
    // nesting can run this thread's out).
    json doc = json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw MalformedAnswer("the push login answer is not a JSON object");
    PushLoginAnswer out;
    out.ret = text_of(doc, "ret");
    out.msg = text_of(doc, "msg");
    out.uuid = text_of(doc, "uuid");
    // Only ret is required; msg and uuid may be missing. A ret sent as the number 0 passes as "0".
    if (out.ret.empty())
        throw MalformedAnswer("the push login answer has no ret");
    return out;
}

}  // namespace tavrin::web
