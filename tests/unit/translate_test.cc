// Translated chat bodies: the chat-completions form and Anthropic's messages
// form, checked as the exact text sent upstream, and the exact words of each
// refusal. Under the sanitizers every row also checks that shared values are
// released exactly once.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dialects/dialect.h"
#include "providers/providers.h"
#include "scoped_json.h"

namespace {

// The form follows the row's dialect, never its name or credential style.
const provider_entry anthropic_with_bearer = {"some-messages-api",
                                              "https://a.test/v1/messages",
                                              nullptr,
                                              "claude-test",
                                              chat_dialect::anthropic_messages,
                                              credential_style::bearer,
                                              model_list_shape::data_ids,
                                              nullptr};
const provider_entry other_with_api_key = {"anthropic",
                                           "https://o.test/v1/chat/completions",
                                           nullptr,
                                           "other-model",
                                           chat_dialect::openai_chat,
                                           credential_style::api_key,
                                           model_list_shape::data_ids,
                                           nullptr};

struct translate_case {
  const char *name;
  const provider_entry *row;
  const char *request;
  const char *want;
};

const translate_case chat_cases[] = {
    {"KeyOrder", find_provider("openai"),
     R"({"provider":"openai","token":"t","model":"m1","messages":[{"role":"user","content":"hi"}],"temperature":0.5})",
     R"({"messages":[{"role":"user","content":"hi"}],"model":"m1","temperature":0.5})"},
    {"SystemRoleKept", find_provider("groq"),
     R"({"messages":[{"role":"system","content":"s"},{"content":"no role"}]})",
     R"({"messages":[{"role":"system","content":"s"},{"content":"no role"}],"model":"moonshotai\/kimi-k2-instruct"})"},
    {"EmptyModelIsDefault", find_provider("openai"), R"({"model":""})",
     R"({"model":"gpt-5.2"})"},
    {"NumberModelIsDefault", find_provider("openai"), R"({"model":5})",
     R"({"model":"gpt-5.2"})"},
    {"NullModelIsDefault", find_provider("openai"), R"({"model":null})",
     R"({"model":"gpt-5.2"})"},
    {"StringMessagesUnchanged", find_provider("mistral"),
     R"({"messages":"hello"})",
     R"({"messages":"hello","model":"mistral-large-latest"})"},
    {"NullMessagesLeftOut", find_provider("mistral"), R"({"messages":null})",
     R"({"model":"mistral-large-latest"})"},
    // Other keys follow in order, JSON null included; the daemon's own keys
    // (a false list_models too) never reach the provider.
    {"OtherKeysCopiedOwnKeysLeftOut", find_provider("ollama"),
     R"({"stream":true,"model":"m","top_p":null,"list_models":false,"provider":"ollama","command":"c","token":"t"})",
     R"({"model":"m","stream":true,"top_p":null,"stream_options":{"include_usage":true}})"},
    // Token counts of a stream are asked for only where the provider
    // documents the member, and a client's own options stay as given.
    {"StreamUsageNotAskedOfMistral", find_provider("mistral"),
     R"({"model":"m","stream":true})", R"({"model":"m","stream":true})"},
    {"ClientStreamOptionsKept", find_provider("openai"),
     R"({"model":"m","stream":true,"stream_options":{"include_usage":false}})",
     R"({"model":"m","stream":true,"stream_options":{"include_usage":false}})"},
    {"NoStreamNoOptions", find_provider("openai"),
     R"({"model":"m","stream":"true"})", R"({"model":"m","stream":"true"})"},
    {"SlashEscaped", find_provider("together"), R"({"stop":["a/b"]})",
     R"({"model":"meta-llama\/Llama-3.3-70B-Instruct-Turbo","stop":["a\/b"]})"},
    {"ApiKeyHeaderRowStillChatForm", &other_with_api_key,
     R"({"messages":[{"role":"system","content":"s"}]})",
     R"({"messages":[{"role":"system","content":"s"}],"model":"other-model"})"},
};

const translate_case messages_cases[] = {
    {"KeyOrderWithMaxTokens", find_provider("anthropic"),
     R"({"provider":"anthropic","token":"t","messages":[{"role":"user","content":"hi"}],"max_tokens":1000,"system":"brief"})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":1000,"messages":[{"role":"user","content":"hi"}],"system":"brief"})"},
    {"DefaultMaxTokens", find_provider("anthropic"),
     R"({"model":"c1","stream":true,"messages":[]})",
     R"({"model":"c1","max_tokens":4096,"messages":[],"stream":true})"},
    // system and role-less messages leave the list, a numeric role passes,
    // and the comparison is case-sensitive.
    {"RoleFilter", find_provider("anthropic"),
     R"({"messages":[{"role":"system","content":"s"},{"content":"none"},{"role":null,"content":"n"},{"role":1,"content":"num"},"text",null,{"role":"user","content":"u"},{"role":"System","content":"S"}]})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":1,"content":"num"},{"role":"user","content":"u"},{"role":"System","content":"S"}],"system":"s"})"},
    // System texts move to "system", in order, a blank line apart, those
    // written as text parts included.
    {"SystemMessagesJoined", find_provider("anthropic"),
     R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"q"},{"role":"system","content":[{"type":"text","text":"x"}]},{"role":"system","content":"cite/sources"}],"temperature":0})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":"user","content":"q"}],"system":"be brief\n\nx\n\ncite\/sources","temperature":0})"},
    // The client's own "system" stays in its place and takes the system
    // messages' text after its own.
    {"ClientSystemKept", find_provider("anthropic"),
     R"({"system":[{"type":"text","text":"mine"}],"messages":[{"role":"system","content":"theirs"}]})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[],"system":[{"type":"text","text":"mine"},{"type":"text","text":"theirs"}]})"},
    {"OwnKeysLeftOut", find_provider("anthropic"),
     R"({"list_models":false,"command":null,"provider":"anthropic","token":"t","stream":false})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[],"stream":false})"},
    {"StringMessagesEmpty", find_provider("anthropic"),
     R"({"messages":"hello","model":""})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
    {"AbsentMessagesEmpty", find_provider("anthropic"), R"({"model":5})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
    {"NullMessagesEmpty", find_provider("anthropic"), R"({"messages":null})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
    {"ChosenByNameNotHeaderStyle", &anthropic_with_bearer,
     R"({"max_tokens":"x"})",
     R"({"model":"claude-test","max_tokens":"x","messages":[]})"},
};

// Every row below goes to the anthropic row; want is the exact body, or the
// exact refusal when it begins "Request Error: ".
const provider_entry *const ANTHROPIC = find_provider("anthropic");
#define HEAD R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,)"

// Content parts of user and assistant messages.
const translate_case content_cases[] = {
    {"TextPartsStay", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}],"name":"ann"}]})",
     HEAD
     R"("messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}],"name":"ann"}]})"},
    {"DataUrlImage", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},{"type":"text","text":"what"}]}]})",
     HEAD
     R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image\/png","data":"iVBORw0KGgo="}},{"type":"text","text":"what"}]}]})"},
    // Media types compare without regard to case and are written as the
    // API spells them; parameters before ";base64" are allowed.
    {"DataUrlMediaTypeCase", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"DATA:Image/JPEG;name=a.jpg;BASE64,/9j/"}}]}]})",
     HEAD
     R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image\/jpeg","data":"\/9j\/"}}]}]})"},
    // "detail" has no equivalent and is left out; a bare string URL is read
    // as some clients write it.
    {"HttpsUrlImage", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.test/a.gif","detail":"high"}},{"type":"image_url","image_url":"https://x.test/b.webp"}]}]})",
     HEAD
     R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https:\/\/x.test\/a.gif"}},{"type":"image","source":{"type":"url","url":"https:\/\/x.test\/b.webp"}}]}]})"},
    // A block already in the messages form passes as written.
    {"NativeBlocksPass", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"url","url":"https://x.test/a.pdf"}}]}]})",
     HEAD
     R"("messages":[{"role":"user","content":[{"type":"document","source":{"type":"url","url":"https:\/\/x.test\/a.pdf"}}]}]})"},
    {"AudioRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"t"},{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}}]}]})",
     "Request Error: messages[1].content[1]: input_audio parts have no "
     "equivalent in the messages form"},
    {"FileRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"f"}}]}]})",
     "Request Error: messages[0].content[0]: file parts have no equivalent "
     "in the messages form"},
    // A type neither form names is not sent for the provider to refuse;
    // the words never repeat the client's own.
    {"UnknownPartTypeRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"text","text":"t"},{"type":"video_url","video_url":{"url":"https://x.test/v.mp4"}}]}]})",
     "Request Error: messages[0].content[1]: parts of this type have no "
     "equivalent in the messages form"},
    {"RefusalPartRefused", ANTHROPIC,
     R"({"messages":[{"role":"assistant","content":[{"type":"refusal","refusal":"no"}]}]})",
     "Request Error: messages[0].content[0]: refusal parts have no "
     "equivalent in the messages form"},
    {"PlainHttpImageRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"http://x.test/a.png"}}]}]})",
     "Request Error: messages[0].content[0].image_url.url: an image is sent "
     "as a data: or an https: URL"},
    {"DataUrlWithoutBase64Refused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,%89PNG"}}]}]})",
     "Request Error: messages[0].content[0].image_url.url: a data: URL must "
     "hold base64 data"},
    {"OtherMediaTypeRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/svg+xml;base64,PHN2Zz4="}}]}]})",
     "Request Error: messages[0].content[0].image_url.url: the image must be "
     "image/jpeg, image/png, image/gif or image/webp"},
    {"ImageWithoutUrlRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
     "Request Error: messages[0].content[0].image_url: an image part needs a "
     "string url"},
    {"PartWithoutTypeRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":["hi"]}]})",
     "Request Error: messages[0].content[0]: a content part needs a string "
     "type"},
    {"TextPartWithoutTextRefused", ANTHROPIC,
     R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
     "Request Error: messages[0].content[0]: a text part needs a string "
     "text"},
};

// System and developer messages, and a system key of the client's own.
const translate_case system_cases[] = {
    {"DeveloperAndPartsJoined", ANTHROPIC,
     R"({"messages":[{"role":"developer","content":"d"},{"role":"system","content":[{"type":"text","text":"p1"},{"type":"text","text":"p2"}]},{"role":"user","content":"u"}]})",
     HEAD
     R"("messages":[{"role":"user","content":"u"}],"system":"d\n\np1\n\np2"})"},
    {"ClientStringSystemFirst", ANTHROPIC,
     R"({"system":"mine","messages":[{"role":"system","content":"theirs"}]})",
     HEAD R"("messages":[],"system":"mine\n\ntheirs"})"},
    {"ClientNullSystem", ANTHROPIC,
     R"({"messages":[{"role":"system","content":"theirs"}],"system":null})",
     HEAD R"("messages":[],"system":"theirs"})"},
    // Without system messages the client's value passes as given.
    {"ClientSystemAlone", ANTHROPIC, R"({"system":7})",
     HEAD R"("messages":[],"system":7})"},
    {"ClientSystemOfOtherTypeRefused", ANTHROPIC,
     R"({"system":7,"messages":[{"role":"system","content":"theirs"}]})",
     "Request Error: system must be a string or an array of text blocks"},
    {"ImageInSystemRefused", ANTHROPIC,
     R"({"messages":[{"role":"system","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"https://x.test/a.png"}}]}]})",
     "Request Error: messages[0].content[1]: a system message holds text "
     "parts only"},
    {"NullSystemContentRefused", ANTHROPIC,
     R"({"messages":[{"role":"system","content":null}]})",
     "Request Error: messages[0].content: a system message holds a string or "
     "text parts"},
};

// Tool definitions and the choice of tool. A function without parameters
// takes none; a tool in the messages form (a server tool here) passes as
// written.
const translate_case tool_cases[] = {
    {"ToolDefinitions", ANTHROPIC,
     R"({"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"a":{"type":"integer"}}},"strict":true}},{"type":"function","function":{"name":"g"}},{"type":"web_search_20250305","name":"web_search"}]})",
     HEAD
     R"("messages":[],"tools":[{"name":"f","description":"d","input_schema":{"type":"object","properties":{"a":{"type":"integer"}}},"strict":true},{"name":"g","input_schema":{"type":"object"}},{"type":"web_search_20250305","name":"web_search"}]})"},
    {"ToolWithoutNameRefused", ANTHROPIC,
     R"({"tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":{}}]})",
     "Request Error: tools[1]: a function tool needs a string "
     "function.name"},
    {"ToolsNotArrayRefused", ANTHROPIC, R"({"tools":{}})",
     "Request Error: tools must be an array"},
    {"ChoiceAuto", ANTHROPIC, R"({"tool_choice":"auto"})",
     HEAD R"("messages":[],"tool_choice":{"type":"auto"}})"},
    {"ChoiceNone", ANTHROPIC, R"({"tool_choice":"none"})",
     HEAD R"("messages":[],"tool_choice":{"type":"none"}})"},
    {"ChoiceRequired", ANTHROPIC, R"({"tool_choice":"required"})",
     HEAD R"("messages":[],"tool_choice":{"type":"any"}})"},
    {"ChoiceFunction", ANTHROPIC,
     R"({"tool_choice":{"type":"function","function":{"name":"f"}}})",
     HEAD R"("messages":[],"tool_choice":{"type":"tool","name":"f"}})"},
    {"ChoiceNativePasses", ANTHROPIC,
     R"({"tool_choice":{"type":"tool","name":"f"}})",
     HEAD R"("messages":[],"tool_choice":{"type":"tool","name":"f"}})"},
    {"ChoiceOtherStringRefused", ANTHROPIC, R"({"tool_choice":"any"})",
     "Request Error: tool_choice must be auto, none, required or a "
     "function"},
    {"ChoiceFunctionWithoutNameRefused", ANTHROPIC,
     R"({"tool_choice":{"type":"function"}})",
     "Request Error: tool_choice: a function choice needs a string "
     "function.name"},
    // parallel_tool_calls: false is the choice's flag, wherever the two
    // members stand.
    {"SingleCallWithChoice", ANTHROPIC,
     R"({"parallel_tool_calls":false,"tools":[],"tool_choice":{"type":"function","function":{"name":"f"}}})",
     HEAD
     R"("messages":[],"tools":[],"tool_choice":{"type":"tool","name":"f","disable_parallel_tool_use":true}})"},
    {"SingleCallWithoutChoice", ANTHROPIC,
     R"({"tools":[],"parallel_tool_calls":false})",
     HEAD
     R"("messages":[],"tools":[],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})"},
    {"SingleCallWithChoiceNone", ANTHROPIC,
     R"({"tools":[],"tool_choice":"none","parallel_tool_calls":false})",
     HEAD R"("messages":[],"tools":[],"tool_choice":{"type":"none"}})"},
    {"ParallelCallsAskNothing", ANTHROPIC,
     R"({"parallel_tool_calls":true,"x":[{"parallel_tool_calls":false}],"parallel":null})",
     HEAD
     R"("messages":[],"x":[{"parallel_tool_calls":false}],"parallel":null})"},
    {"SingleCallWithoutToolsAsksNothing", ANTHROPIC,
     R"({"parallel_tool_calls":false})", HEAD R"("messages":[]})"},
    {"ParallelCallsNotBooleanRefused", ANTHROPIC,
     R"({"parallel_tool_calls":"no"})",
     "Request Error: parallel_tool_calls must be true or false"},
};

// Tool calls and tool results. The assistant's text comes first, its calls'
// arguments parsed.
const translate_case tool_call_cases[] = {
    {"ToolCallsBecomeToolUse", ANTHROPIC,
     R"({"messages":[{"role":"assistant","content":"let me look","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2]} "}},{"id":"c2","function":{"name":"g","arguments":{"b":true}}}],"name":"bot"}]})",
     HEAD
     R"("messages":[{"role":"assistant","content":[{"type":"text","text":"let me look"},{"type":"tool_use","id":"c1","name":"f","input":{"a":[1,2]}},{"type":"tool_use","id":"c2","name":"g","input":{"b":true}}],"name":"bot"}]})"},
    {"ToolCallsAfterNullContent", ANTHROPIC,
     R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})",
     HEAD
     R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{}}]}]})"},
    {"ArgumentsNotObjectRefused", ANTHROPIC,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"[1]"}}]}]})",
     "Request Error: messages[0].tool_calls[0].function.arguments: the "
     "arguments must be a JSON object"},
    {"ArgumentsNotJsonRefused", ANTHROPIC,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":}"}}]}]})",
     "Request Error: messages[0].tool_calls[0].function.arguments: the "
     "arguments must be a JSON object"},
    {"ArgumentsWithTrailingTextRefused", ANTHROPIC,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{} {}"}}]}]})",
     "Request Error: messages[0].tool_calls[0].function.arguments: the "
     "arguments must be a JSON object"},
    {"CallWithoutIdRefused", ANTHROPIC,
     R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}]})",
     "Request Error: messages[0].tool_calls[0]: a tool call needs a "
     "string "
     "id and function.name"},
    {"CustomCallRefused", ANTHROPIC,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"custom","custom":{"name":"f","input":"x"}}]}]})",
     "Request Error: messages[0].tool_calls[0]: only function tool "
     "calls "
     "have an equivalent"},
    {"ToolCallsNotArrayRefused", ANTHROPIC,
     R"({"messages":[{"role":"assistant","tool_calls":{}}]})",
     "Request Error: messages[0].tool_calls: the tool calls must be an "
     "array"},
    // A run of results is one user message; a result in parts keeps
    // them;
    // the user's next message stays a message of its own.
    {"ToolResultsMerged", ANTHROPIC,
     R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"42"},{"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"7"}]},{"role":"user","content":"thanks"},{"role":"tool","tool_call_id":"c3"}]})",
     HEAD
     R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"42"},{"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"7"}]}]},{"role":"user","content":"thanks"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c3"}]}]})"},
    // System messages leave the list without ending a run.
    {"SystemInsideRun", ANTHROPIC,
     R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"1"},{"role":"system","content":"s"},{"role":"tool","tool_call_id":"c2","content":"2"}]})",
     HEAD
     R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"1"},{"type":"tool_result","tool_use_id":"c2","content":"2"}]}],"system":"s"})"},
    {"ResultWithoutIdRefused", ANTHROPIC,
     R"({"messages":[{"role":"tool","content":"42"}]})",
     "Request Error: messages[0]: a tool message needs a string "
     "tool_call_id"},
    {"ResultOfOtherTypeRefused", ANTHROPIC,
     R"({"messages":[{"role":"tool","tool_call_id":"c1","content":42}]})",
     "Request Error: messages[0].content: the content must be a string "
     "or "
     "parts"},
};

// Other members: renamed, reshaped, combined, passed or refused.
const translate_case member_cases[] = {
    {"StopString", ANTHROPIC, R"({"stop":"x"})",
     HEAD R"("messages":[],"stop_sequences":["x"]})"},
    {"StopArray", ANTHROPIC, R"({"stop":["x","y"],"stop_sequences":null})",
     HEAD R"("messages":[],"stop_sequences":null})"},
    {"StopNull", ANTHROPIC, R"({"stop":null})", HEAD R"("messages":[]})"},
    {"StopNumberRefused", ANTHROPIC, R"({"stop":1})",
     "Request Error: stop must be a string or an array of strings"},
    {"MaxCompletionTokens", ANTHROPIC,
     R"({"temperature":1,"max_completion_tokens":100})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":100,"messages":[],"temperature":1})"},
    {"BothMaxTokensRefused", ANTHROPIC,
     R"({"max_tokens":10,"max_completion_tokens":100})",
     "Request Error: max_tokens and max_completion_tokens are both given"},
    {"UserBecomesMetadata", ANTHROPIC, R"({"user":"u-1","top_k":5})",
     HEAD R"("messages":[],"metadata":{"user_id":"u-1"},"top_k":5})"},
    {"UserJoinsMetadata", ANTHROPIC, R"({"metadata":{"tag":"a"},"user":"u-1"})",
     HEAD R"("messages":[],"metadata":{"tag":"a","user_id":"u-1"}})"},
    {"UserWithNullMetadata", ANTHROPIC, R"({"metadata":null,"user":"u-1"})",
     HEAD R"("messages":[],"metadata":{"user_id":"u-1"}})"},
    {"MetadataPasses", ANTHROPIC, R"({"metadata":{"user_id":"m"}})",
     HEAD R"("messages":[],"metadata":{"user_id":"m"}})"},
    {"TwoUserIdsRefused", ANTHROPIC,
     R"({"user":"u-1","metadata":{"user_id":"m"}})",
     "Request Error: user and metadata.user_id are both given"},
    {"UserNotStringRefused", ANTHROPIC, R"({"user":5})",
     "Request Error: user must be a string"},
    {"JsonSchemaFormat", ANTHROPIC,
     R"({"response_format":{"type":"json_schema","json_schema":{"name":"n","strict":true,"schema":{"type":"object"}}}})",
     HEAD
     R"("messages":[],"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}}}})"},
    {"JsonSchemaJoinsOutputConfig", ANTHROPIC,
     R"({"output_config":{"effort":"low"},"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"}}}})",
     HEAD
     R"("messages":[],"output_config":{"effort":"low","format":{"type":"json_schema","schema":{"type":"object"}}}})"},
    {"TextFormatAsksNothing", ANTHROPIC,
     R"({"response_format":{"type":"text"},"output_config":{"effort":"low"}})",
     HEAD R"("messages":[],"output_config":{"effort":"low"}})"},
    {"JsonObjectRefused", ANTHROPIC,
     R"({"response_format":{"type":"json_object"}})",
     "Request Error: response_format json_object has no equivalent for "
     "anthropic; use response_format json_schema with a schema"},
    {"SchemaMissingRefused", ANTHROPIC,
     R"({"response_format":{"type":"json_schema","json_schema":{"name":"n"}}})",
     "Request Error: response_format: json_schema.schema must be an object"},
    {"TwoFormatsRefused", ANTHROPIC,
     R"({"response_format":{"type":"json_schema","json_schema":{"schema":{}}},"output_config":{"format":{}}})",
     "Request Error: response_format and output_config.format are both "
     "given"},
    {"OtherFormatRefused", ANTHROPIC, R"({"response_format":"json"})",
     "Request Error: response_format must be of type text or json_schema"},
    // The chat form's defaults ask for nothing and are left out; so is
    // stream_options, as the messages stream always counts tokens.
    {"DefaultsLeftOut", ANTHROPIC,
     R"({"n":1,"logprobs":false,"top_logprobs":null,"presence_penalty":0,"frequency_penalty":0.0,"seed":null,"logit_bias":{},"stream":true,"stream_options":{"include_usage":true}})",
     HEAD R"("messages":[],"stream":true})"},
    {"ManyChoicesRefused", ANTHROPIC, R"({"n":2})",
     "Request Error: n has no equivalent for anthropic"},
    {"LogprobsRefused", ANTHROPIC, R"({"logprobs":true})",
     "Request Error: logprobs has no equivalent for anthropic"},
    {"TopLogprobsRefused", ANTHROPIC, R"({"top_logprobs":2})",
     "Request Error: top_logprobs has no equivalent for anthropic"},
    {"PresencePenaltyRefused", ANTHROPIC, R"({"presence_penalty":0.5})",
     "Request Error: presence_penalty has no equivalent for anthropic"},
    {"FrequencyPenaltyRefused", ANTHROPIC, R"({"frequency_penalty":-1})",
     "Request Error: frequency_penalty has no equivalent for anthropic"},
    {"SeedRefused", ANTHROPIC, R"({"seed":0})",
     "Request Error: seed has no equivalent for anthropic"},
    {"LogitBiasRefused", ANTHROPIC, R"({"logit_bias":{"50256":-100}})",
     "Request Error: logit_bias has no equivalent for anthropic"},
    // Members the API shares pass, and so does one nobody knows yet.
    {"SharedAndUnknownPass", ANTHROPIC,
     R"({"temperature":0.2,"top_p":0.9,"top_k":40,"thinking":{"type":"enabled","budget_tokens":2048},"service_tier":"auto","new_member":[1]})",
     HEAD
     R"("messages":[],"temperature":0.2,"top_p":0.9,"top_k":40,"thinking":{"type":"enabled","budget_tokens":2048},"service_tier":"auto","new_member":[1]})"},
};

// A chat-completions client's request as such a client writes it.
const char CLIENT_REQUEST[] =
    R"({"provider":"anthropic","messages":[)"
    R"({"role":"system","content":[{"type":"text","text":"be terse"}]},)"
    R"({"role":"user","content":[{"type":"text","text":"what is this"},)"
    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]},)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
    R"("function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"42"}],)"
    R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],)"
    R"("tool_choice":"required","response_format":{"type":"json_object"},"stop":["x"]})";

void run_cases(const translate_case *cases, size_t count)
{
  for (size_t i = 0; i < count; i++) {
    const translate_case &c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.row, nullptr);
    scoped_json request(c.request);
    ASSERT_NE(request.get(), nullptr);
    const std::string before = json_object_to_json_string(request.get());
    sized_text body;
    request_error error;
    const outcome status = translate_chat(request.get(), c.row, &body, &error);
    if (strncmp(c.want, "Request Error: ", 15) == 0) {
      EXPECT_EQ(status, outcome::declined);
      EXPECT_FALSE(body);
      EXPECT_STREQ(error.text, c.want);
    } else {
      ASSERT_EQ(status, outcome::ok) << error.text;
      ASSERT_TRUE(body);
      EXPECT_EQ(std::string(body.data(), body.len), c.want);
    }
    // The request is borrowed: the caller still holds it whole.
    EXPECT_EQ(json_object_to_json_string(request.get()), before);
  }
}

TEST(TranslateTest, ChatCompletionsForm)
{
  run_cases(chat_cases, std::size(chat_cases));
}

TEST(TranslateTest, AnthropicMessagesForm)
{
  run_cases(messages_cases, std::size(messages_cases));
}

TEST(TranslateTest, MessagesFormContentParts)
{
  run_cases(content_cases, std::size(content_cases));
}

TEST(TranslateTest, MessagesFormSystem)
{
  run_cases(system_cases, std::size(system_cases));
}

TEST(TranslateTest, MessagesFormTools)
{
  run_cases(tool_cases, std::size(tool_cases));
  run_cases(tool_call_cases, std::size(tool_call_cases));
}

TEST(TranslateTest, MessagesFormMembers)
{
  run_cases(member_cases, std::size(member_cases));
}

// With a json_object format the request is refused before anything is sent;
// without it, every member has its messages-form equivalent.
TEST(TranslateTest, MessagesFormClientRequest)
{
  scoped_json request(CLIENT_REQUEST);
  ASSERT_NE(request.get(), nullptr);
  sized_text body;
  request_error error;
  EXPECT_EQ(translate_chat(request.get(), ANTHROPIC, &body, &error),
            outcome::declined);
  EXPECT_STREQ(error.text,
               "Request Error: response_format json_object has no equivalent "
               "for anthropic; use response_format json_schema with a schema");

  json_object_object_del(request.get(), "response_format");
  request_error none;
  ASSERT_EQ(translate_chat(request.get(), ANTHROPIC, &body, &none),
            outcome::ok);
  EXPECT_STREQ(none.text, "");
  EXPECT_STREQ(
      body.data(), HEAD
      R"("messages":[{"role":"user","content":[{"type":"text","text":"what is this"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image\/png","data":"iVBORw0KGgo="}}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"a":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"42"}]}],)"
      R"("system":"be terse","tools":[{"name":"f","input_schema":{"type":"object"}}],)"
      R"("tool_choice":{"type":"any"},"stop_sequences":["x"]})");
}

}  // namespace
