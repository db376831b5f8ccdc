/*
 * Turns records and progress figures into terminal lines and into JSON objects, which dump makes
 * into single lines. The text side passes strings from outside through printable, so that they
 * cannot steer the terminal; the JSON side keeps the raw bytes and leaves escaping and repair to
 * dump. Both sides share stage_words, percent and errno_tells, so a change there shows in both
 * outputs. No state is kept between calls.
 */
#include "format.h"

#include "messages.h"
#include "output.h"
#include "signals.h"

#include <string.h>

#include <cinttypes>
#include <cstdio>

namespace
{

void hex(std::string &r, const char *f, unsigned v)
{
    char b[8];
    snprintf(b, sizeof b, f, v);
    r += b;
}

// The length of the valid UTF-8 sequence at s[i] (2 to 4), or 0.
size_t utf8_length(const std::string &s, size_t i)
{
    // Past the end this yields 0, which is no continuation byte, so a sequence cut off by the end
    // of the string is rejected without a separate length check.
    auto at = [&](size_t k) -> unsigned {
        return i + k < s.size() ? (unsigned char)s[i + k] : 0u;
    };
    auto cont = [](unsigned c, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return c >= lo && c <= hi;
    };
    unsigned c = at(0);
    // The lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of
    // ASCII characters.
    if (c >= 0xc2 && c <= 0xdf)
        return cont(at(1)) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        // The second byte is narrowed for two lead bytes: after 0xE0 it starts at 0xA0, which
        // excludes overlong forms, and after 0xED it ends at 0x9F, which excludes the surrogates
        // U+D800 to U+DFFF.
        unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        // Likewise 0xF0 needs at least 0x90 to exclude overlong forms, and 0xF4 at most 0x8F to
        // stay within U+10FFFF.
        unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
}

const char *severity_word(int t)
{
    // The words are padded to seven characters so that the texts after them line up.
    switch (t) {
    case HxNbdMsgDbg:
        return "DEBUG  ";
    case HxNbdMsgInfo:
        return "INFO   ";
    case HxNbdMsgWarning:
        return "WARNING";
    case HxNbdMsgError:
        return "ERROR  ";
    }
    return "?      ";
}

const char *severity_json(int t)
{
    switch (t) {
    case HxNbdMsgDbg:
        return "debug";
    case HxNbdMsgInfo:
        return "info";
    case HxNbdMsgWarning:
        return "warning";
    case HxNbdMsgError:
        return "error";
    }
    return "unknown";
}

double seconds(uint64_t ms)
{
    return (double)ms / 1000.0;
}

} // namespace

std::string printable(const std::string &s)
{
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char ch = (unsigned char)s[i];
        if (ch < 0x80) {
            if (ch < 0x20 || ch == 0x7f)
                hex(r, "\\x%02x", ch);
            else
                r += (char)ch;
            i++;
            continue;
        }
        size_t n = utf8_length(s, i);
        if (n == 0) {
            hex(r, "\\x%02x", ch); // a raw 0x9B is a CSI to some terminals
            i++;
        } else if (n == 2 && ch == 0xc2 && (unsigned char)s[i + 1] < 0xa0) {
            hex(r, "\\u%04x", (unsigned char)s[i + 1]); // U+0080..U+009F
            i += 2;
        } else {
            r.append(s, i, n);
            i += n;
        }
    }
    return r;
}

std::string stamp(uint64_t ms)
{
    char b[32];
    // Hundredths are cut, not rounded: 12345 ms gives 12 and 345 / 10 = 34, hence "[  12.34s] ".
    snprintf(b, sizeof b, "[%4" PRIu64 ".%02" PRIu64 "s] ", ms / 1000,
             ms % 1000 / 10);
    return b;
}

std::string body(const std::string &text)
{
    // "nbdmig[101] text" becomes "text". A text that has the start of the prefix but no "] " is
    // returned whole.
    if (text.rfind("nbdmig[", 0) == 0) {
        size_t close = text.find("] ");
        if (close != std::string::npos)
            return text.substr(close + 2);
    }
    return text;
}

bool errno_tells(const event &e)
{
    return e.h.code != 0 && e.function != MIG_FN_READ_SCRIPT &&
           (e.h.value == HxNbdMsgError || e.h.value == HxNbdMsgWarning);
}

unsigned percent(uint64_t done, uint64_t total)
{
    // Rounding down keeps 100 for a finished copy: 999 of 1000 gives 99. The test for 0 also
    // prevents a division by zero.
    return total == 0 ? 100 : (unsigned)(done * 100 / total);
}

std::string stage_words(int stage)
{
    // The stages the library reports; the others of the public header
    // are never sent.
    switch (stage) {
    case HxNbdSrcQuery:
        return "querying the disks";
    case HxNbdConnect:
        return "snapshot taken, starting the copies";
    case HxNbdDownloadPackages:
        return "checking that the packages are available";
    case HxNbdDstMount:
        return "connecting to the root disk's NBD server";
    case HxNbdDstPrepare:
        return "writing the boot loader";
    case HxNbdDstRegUnlink:
        return "copying the root disk's data";
    case HxNbdInstallPackages:
        return "installing packages";
    case HxNbdDstUmount:
        return "unmounting the root disk";
    case HxNbdDisconnect:
        return "context released";
    }
    return "stage " + std::to_string(stage);
}

const char *stage_name(int stage)
{
    // Indexed by the stage's number, so the order has to follow the values of the library's
    // enumeration.
    static const char *const names[] = {
        "HxNbdSrcLock",          "HxNbdSrcQuery",        "HxNbdConnect",
        "HxNbdSrcClone",         "HxNbdSrcUnlock",       "HxNbdDstMount",
        "HxNbdDstPrepare",       "HxNbdDstRegRestore",   "HxNbdDstRegUnlink",
        "HxNbdDstUmount",        "HxNbdDstCleanup",      "HxNbdDisconnect",
        "HxNbdDownloadPackages", "HxNbdInstallPackages",
    };
    if (stage >= 0 && (size_t)stage < sizeof names / sizeof names[0])
        return names[stage];
    return nullptr;
}

std::string log_line(const event &e, bool verbose)
{
    std::string line =
        stamp(e.h.msec) + severity_word(e.h.value) + " " + printable(e.text);
    if (errno_tells(e))
        line += ": " + errno_text(e.h.code);
    if (verbose) {
        line += "  (" + printable(e.function) + ", " + printable(e.file) + ":" +
                std::to_string(e.h.line);
        // Unlike the explanation above, the number is shown here for any nonzero errno, even where
        // errno_tells finds it meaningless. The name is left out when the C library knows none for
        // the number.
        if (e.h.code != 0) {
            const char *name = strerrorname_np((int)e.h.code);
            line += ", errno " + std::to_string(e.h.code);
            if (name != nullptr)
                line += std::string(" ") + name;
        }
        line += ")";
    }
    return line;
}

std::string stage_line(uint64_t ms, int stage)
{
    return stamp(ms) + "STAGE   " + stage_words(stage);
}

std::string progress_line(uint64_t ms, unsigned drive, uint64_t done,
                          uint64_t total, const std::string &endpoint)
{
    return stamp(ms) + "PROGRESS drive " + std::to_string(drive) + ": " +
           std::to_string(percent(done, total)) + "% (" + human(done) + " of " +
           human(total) + ") to " + printable(endpoint);
}

json log_json(const event &e)
{
    json j = {{"type", "log"},    {"time", seconds(e.h.msec)},
              {"pid", e.h.pid},   {"severity", severity_json(e.h.value)},
              {"text", e.text},   {"function", e.function},
              {"file", e.file},   {"line", e.h.line},
              {"errno", e.h.code}};
    // The key errno_text is present only when the number explains the message, while errno is
    // there in every log object.
    if (errno_tells(e))
        j["errno_text"] = errno_text(e.h.code);
    return j;
}

json stage_json(uint64_t ms, int stage)
{
    const char *name = stage_name(stage);
    return {{"type", "stage"},
            {"time", seconds(ms)},
            {"stage", stage},
            {"name", name ? json(name) : json(nullptr)},
            {"text", stage_words(stage)}};
}

json progress_json(uint64_t ms, unsigned drive, const std::string &endpoint,
                   uint64_t done, uint64_t total)
{
    return {{"type", "progress"},
            {"time", seconds(ms)},
            {"drive", drive},
            {"endpoint", endpoint},
            {"done", done},
            {"total", total},
            {"percent", percent(done, total)}};
}

json signal_json(uint64_t ms, int sig)
{
    return {{"type", "signal"},
            {"time", seconds(ms)},
            {"signal", signal_name(sig)}};
}

std::string dump(const json &j)
{
    // An indent of -1 keeps the document on one line. Without the replace handler, a string that
    // is not valid UTF-8 would make dump throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
