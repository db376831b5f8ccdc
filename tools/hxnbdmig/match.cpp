/*
 * Turns message text back into data and ties it to disks. scan_from walks a printf format and the
 * text side by side, calling itself at each %s; scan hands out the fields it gathers, and
 * parse_progress checks them and fills a progress_report. disk_for and bind_pid look up the disk
 * of a process and store the pid in the disk_state on first contact, so later messages of that
 * process lead to the same disk.
 */
#include "match.h"

#include <string.h>

namespace
{

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// False on empty, non-digit or overflowing input; v is overwritten even then. The bound is tested
// before multiplying: with v at 1844674407370955161 a final 5 still fits, a final 6 does not.
bool to_u64(const std::string &s, uint64_t &v)
{
    v = 0;
    for (char c : s) {
        if (!digit(c) || v > (UINT64_MAX - (uint64_t)(c - '0')) / 10)
            return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    return !s.empty();
}

} // namespace

bool mentions(const std::string &text, const std::string &ep)
{
    if (ep.empty())
        return false;
    for (size_t at = text.find(ep); at != std::string::npos;
         at = text.find(ep, at + 1)) {
        size_t end = at + ep.size();
        // A digit right after the match means a longer port: "h:108" is not mentioned by
        // "h:10809", so the search goes on.
        if (end == text.size() || !digit(text[end]))
            return true;
    }
    return false;
}

namespace
{

// Matches text from t against format from f; a %s takes the fewest bytes
// that let the rest match.
bool scan_from(const std::string &text, size_t t, const char *f,
               std::vector<std::string> &fields)
{
    for (; *f != '\0'; f++) {
        if (*f != '%' || f[1] == '%') {
            if (t >= text.size() || text[t] != *f)
                return false;
            t++;
            // Both bytes of %% stand for the one '%' just matched; this skips the second.
            f += *f == '%';
            continue;
        }
        f++;
        while (*f == 'l' || *f == 'h' || *f == 'z')
            f++;
        size_t from = t;
        switch (*f) {
        case 'd':
        case 'i':
            t += t < text.size() && text[t] == '-';
            [[fallthrough]];
        case 'u':
            while (t < text.size() && digit(text[t]))
                t++;
            // A lone '-' moves t past from without any digit, hence the second test.
            if (t == from || !digit(text[t - 1]))
                return false;
            break;
        case 's':
            // At least one byte is taken, and text[t - 1] is the byte just added: a blank there
            // ends the tries.
            for (t = from + 1;
                 t <= text.size() && text[t - 1] != ' ' && text[t - 1] != '\t';
                 t++) {
                size_t keep = fields.size();
                fields.push_back(text.substr(from, t - from));
                if (scan_from(text, t, f + 1, fields))
                    return true;
                // A failed try may have left fields of later conversions behind.
                fields.resize(keep);
            }
            return false;
        case 'c':
            if (t >= text.size())
                return false;
            t++;
            break;
        default:
            return false; // a conversion no message of ours has
        }
        fields.push_back(text.substr(from, t - from));
    }
    return t == text.size();
}

} // namespace

std::optional<std::vector<std::string>> scan(const std::string &text,
                                             const char *format)
{
    std::vector<std::string> fields;
    if (!scan_from(text, 0, format, fields))
        return std::nullopt;
    return fields;
}

std::optional<progress_report> parse_progress(const std::string &text)
{
    // The endpoint is all the rest of the line, not a %s.
    static const char head[] = "%s copied %llu of %llu bytes (%u%%) to ";
    size_t to = text.find(") to ");
    if (to == std::string::npos)
        return std::nullopt;
    // "xfer: copied 5 of 10 bytes (50%) to h:1" gives "xfer:", "5", "10" and "50"; the added 5 is
    // the length of ") to ".
    auto f = scan(text.substr(0, to + 5), head);
    if (!f)
        return std::nullopt;
    progress_report p;
    p.program = (*f)[0];
    if (p.program.empty() || p.program.back() != ':')
        return std::nullopt;
    p.program.pop_back();
    uint64_t pct;
    if (!to_u64((*f)[1], p.done) || !to_u64((*f)[2], p.total) ||
        !to_u64((*f)[3], pct) || p.done > p.total)
        return std::nullopt;
    if (p.program != "xfer" && p.program != "xfer_multidisk")
        return std::nullopt;
    p.endpoint = text.substr(to + 5);
    if (p.endpoint.empty())
        return std::nullopt;
    return p;
}

disk_state *disk_for(std::vector<disk_state> &disks, const progress_report &p,
                     pid_t pid)
{
    bool root = p.program == "xfer";
    disk_state *free_one = nullptr;
    for (auto &d : disks) {
        if ((d.drive == 1) != root || d.endpoint != p.endpoint)
            continue;
        if (root || d.pid == pid)
            return &d;
        // Only remembered, not returned: a later disk with the same endpoint may already be bound
        // to pid.
        if (d.pid == 0 && free_one == nullptr)
            free_one = &d;
    }
    if (free_one != nullptr)
        free_one->pid = pid;
    return free_one;
}

disk_state *bind_pid(std::vector<disk_state> &disks, const std::string &text,
                     pid_t pid)
{
    // An existing binding wins whatever text says; otherwise a second message naming a shared
    // endpoint could bind another disk to the same pid.
    for (auto &d : disks)
        if (d.drive >= 2 && d.pid == pid)
            return &d;
    for (auto &d : disks) {
        if (d.drive >= 2 && d.pid == 0 && mentions(text, d.endpoint)) {
            d.pid = pid;
            return &d;
        }
    }
    return nullptr;
}
