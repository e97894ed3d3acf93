// libcurl's write callback for every transfer, and the choice it makes
// between a whole answer and a stream. Borrows the sink the transfer's
// owner keeps.
#include "lifecycle/answer_sink.h"

#include <strings.h>

#include "stream/sse_parser.h"

// How a transfer's answer is read, from its status and type: a streamed
// request's successful event stream as a stream; a successful answer of
// another type is sniffed, as some servers send an event stream without
// its type; anything else (plain JSON, an error) whole.
static answer_sink::form first_form(const answer_sink *sink)
{
  if (sink->on_stream == nullptr) return answer_sink::form::whole;
  if (sink->streams_every_answer) return answer_sink::form::stream;
  long status = 0;
  const char *type = nullptr;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_TYPE, &type);
  if (status < 200 || status >= 300) return answer_sink::form::whole;
  static constexpr char EVENT_STREAM[] = "text/event-stream";
  if (type != nullptr &&
      strncasecmp(type, EVENT_STREAM, sizeof EVENT_STREAM - 1) == 0)
    return answer_sink::form::stream;
  return answer_sink::form::sniffing;
}

bool answer_is_event_stream(answer_sink *sink)
{
  if (sink->reading == answer_sink::form::undecided)
    sink->reading = first_form(sink);
  return sink->reading == answer_sink::form::stream;
}

// Keeps n bytes of a whole answer; 0 ends the transfer.
static size_t keep_whole(answer_sink *sink, const char *data, size_t n)
{
  if (sink->bytes.append(data, n, sink->limit)) return n;
  // Passing the cap and running out of memory both end the transfer with
  // a write error; only the first has its own words.
  if (n > sink->limit || sink->bytes.size() > sink->limit - n)
    sink->too_large = true;
  return 0;
}

// The stream's bytes: first the start that was kept while sniffing (already
// taken from libcurl, so it stays kept until the stream reads it), then
// data.
static size_t feed_stream(answer_sink *sink, const char *data, size_t n)
{
  if (!sink->bytes.empty()) {
    const size_t kept = sink->bytes.size();
    const size_t taken = sink->on_stream(sink->owner, sink->bytes.text(), kept);
    if (taken == CURL_WRITEFUNC_PAUSE) return taken;  // data comes again
    if (taken != kept) return 0;
    sink->bytes.clear();
  }
  return sink->on_stream(sink->owner, data, n);
}

// CURLOPT_WRITEFUNCTION
size_t on_answer_data(char *data, size_t size, size_t count,
                      void *user) noexcept
{
  auto *sink = static_cast<answer_sink *>(user);
  const size_t n = size * count;
  if (sink->is_abandoned) return 0;
  if (sink->reading == answer_sink::form::undecided)
    sink->reading = first_form(sink);
  if (sink->reading != answer_sink::form::stream && sink->may_keep != nullptr &&
      !sink->may_keep(sink->owner, n))
    return CURL_WRITEFUNC_PAUSE;
  if (sink->reading == answer_sink::form::sniffing) {
    const size_t before = sink->bytes.size();
    if (keep_whole(sink, data, n) != n) return 0;
    switch (sniff_event_stream(sink->bytes.text(), sink->bytes.size())) {
      case sse_sniff::undecided:
        return n;
      case sse_sniff::other:
        sink->reading = answer_sink::form::whole;
        return n;
      case sse_sniff::event_stream:
        // data goes to the stream itself, after the start kept before it;
        // with none kept, the buffer is not held for the stream's life.
        if (before == 0)
          sink->bytes.clear();
        else
          sink->bytes.truncate(before);
        sink->reading = answer_sink::form::stream;
        break;
    }
  }
  if (sink->reading == answer_sink::form::stream)
    return feed_stream(sink, data, n);
  return keep_whole(sink, data, n);
}
