// Formatting: the words and lines the command prints for what the library
// reports, as text for a terminal or a file and as JSON. Pure functions.
#ifndef HXNBDMIG_FORMAT_H
#define HXNBDMIG_FORMAT_H

#include "events.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

using json = nlohmann::ordered_json;

// Bytes made harmless for a terminal: C0 and C1 control characters
// (U+0080 to U+009F in UTF-8, and any byte of 0x80 to 0x9F), DEL and
// every byte that is not part of valid UTF-8 are shown as \xNN (a C1
// character as \u00NN); other text, UTF-8 included, is kept.
std::string printable(const std::string &s);

// "[  12.34s] "
std::string stamp(uint64_t ms);

// A log record's text without the library's "nbdmig[CTID] " prefix.
std::string body(const std::string &text);

// Whether a record's errno tells something: only for the library's own
// failures, a relayed line of program output carries whatever errno the
// relay happened to hold.
bool errno_tells(const event &e);

// floor(DONE*100/TOTAL), 100 for an empty copy, as the copy programs
// count it.
unsigned percent(uint64_t done, uint64_t total);

// The words for a stage the library reports ("copying the root disk's
// data"), or "stage N"; its name in the public header, or null.
std::string stage_words(int stage);
const char *stage_name(int stage);

// The text lines: a log record (with -v its function, place and errno),
// a stage, a disk's progress.
std::string log_line(const event &e, bool verbose);
std::string stage_line(uint64_t ms, int stage);
std::string progress_line(uint64_t ms, unsigned drive, uint64_t done,
                          uint64_t total, const std::string &endpoint);

// The JSON lines of the same, and of a signal.
json log_json(const event &e);
json stage_json(uint64_t ms, int stage);
json progress_json(uint64_t ms, unsigned drive, const std::string &endpoint,
                   uint64_t done, uint64_t total);
json signal_json(uint64_t ms, int sig);

// One JSON line; bytes that are not UTF-8 become U+FFFD.
std::string dump(const json &j);

#endif
