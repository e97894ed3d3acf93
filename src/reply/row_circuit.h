// A provider row's circuit: a row whose every call has failed for a while
// (its provider down or overloaded) is sent nothing for a time; then one
// trial call goes, and an answer to it closes the circuit again. Pure: the
// time and each call's verdict in, the decision out; the caller keeps one
// per row.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

struct circuit_rules {
  int64_t open_after_ms;  // calls failing this long open it; 0: never
  int min_failures;       // and at least this many failed calls in a row
  int64_t open_ms;        // how long an open circuit sends nothing
};

struct row_circuit {
  int failures = 0;              // calls failed in a row
  int64_t failing_since_ms = 0;  // when the first of them ended
  int64_t open_until_ms = -1;    // < 0: closed; else nothing goes before
};

// What a finished call says of its row.
enum class call_verdict : unsigned char {
  answered,  // the provider answered (with an error of the request's own,
             // a rate limit or a refused key included)
  failed,    // no answer, or one that says the provider cannot serve now:
             // a failure that may pass, other than a rate limit
  unknown,   // says nothing of the provider (its certificate, a name that
             // does not resolve, an answer past the daemon's cap)
};

// The verdict on a call that ended with result and HTTP status (0: none).
call_verdict verdict_of_call(CURLcode result, long status);

// Notes a finished call's verdict at now (monotonic ms); true when it is the
// one that opened the circuit.
bool note_call_verdict(row_circuit *circuit, const circuit_rules &rules,
                       call_verdict verdict, int64_t now);

// Whether a call may go to the row at now. Once an open circuit's time is
// up, one trial call goes and the circuit stays open another open_ms for
// the rest (a trial that never reports back holds nothing for longer). When
// no call may go, *wait_ms says how long until one may.
bool circuit_admits(row_circuit *circuit, const circuit_rules &rules,
                    int64_t now, int64_t *wait_ms);

// Whether the circuit is open at now (a trial's time included).
bool is_circuit_open(const row_circuit &circuit, int64_t now);

// The words of a request's reply when row_name's circuit kept it from its
// provider, with the wait until the next call may go, into text (size
// bytes, cut if need be).
void describe_open_circuit(const char *row_name, int64_t wait_ms, char *text,
                           size_t size);
