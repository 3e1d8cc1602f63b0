// The parsers of /proc text: the input is read as /proc/PID/cgroup, as a cgroup
// path, as /proc/PID/status, as an executable's path, as a sandbox's
// /.flatpak-info and as /proc/PID/mountinfo; it is also built into unit names,
// status files and key files whose answers are known.

#include <algorithm>
#include <cstring>
#include <limits>

#include "check.hpp"
#include "procfs.hpp"
#include "sandboxes.hpp"

namespace {

using namespace tarnlow::os;

// Cuts text at each newline. A final newline adds no empty last line, but empty lines in between
// are kept: "a\n\nb\n" gives "a", "" and "b". The views point into text, so they hold only as long
// as its storage does.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

// Unlike lines(), this keeps the empty pieces at both ends: "/a/" gives "", "a" and "", and an
// empty path gives one empty component.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

// systemd's escape for unit names: all but [0-9A-Za-z:_.] as \xNN ('.' too
// when it would end a snap name).
std::string unitEscape(std::string_view text, bool escapeDot) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        // The byte has to be unsigned before the shift below: a char of 0x80 or more may be
        // negative, and would then index outside hex.
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' ||
            (c == '.' && !escapeDot)) {
            out += c;
        } else {
            // A hyphen becomes \x2d, so a bare hyphen left in a unit name can only be a separator.
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

void checkCgroupPath(std::string_view text) {
    const auto path = parseCgroupPath(text);
    const auto all = lines(text);
    const auto unified = std::find_if(all.begin(), all.end(), [](auto line) { return line.starts_with("0::"); });
    // With a unified line the answer is fully known, even when nothing follows "0::": the result
    // must then be present and empty.
    if (unified != all.end()) {
        FUZZ_CHECK(path && *path == unified->substr(3)); // the first unified line wins
        return;
    }
    // Without a unified line the check goes one way only: no path is accepted, but a path given
    // must come from a name=systemd line of the input.
    if (!path) return;
    FUZZ_CHECK(path->find('\n') == std::string::npos);
    FUZZ_CHECK(std::any_of(all.begin(), all.end(), [&](std::string_view line) {
        // The hierarchy number before the first colon may be anything: "1:name=systemd:/x" leaves
        // "name=systemd:/x" to compare.
        auto colon = line.find(':');
        return colon != std::string_view::npos && line.substr(colon + 1) == "name=systemd:" + *path;
    }));
}

void checkApplicationId(std::string_view path) {
    const auto id = xdgApplicationId(path);
    // Having no id is accepted for any path here; that ids are found where they should be is left
    // to checkUnitRoundTrip().
    if (!id) return;
    FUZZ_CHECK(!id->empty());
    // Some component names an application unit no shorter than the id.
    const auto parts = components(path);
    FUZZ_CHECK(std::any_of(parts.begin(), parts.end(), [&](std::string_view unit) {
        // Undoing the escapes can only shorten a name, and a prefix and a suffix come off as well,
        // so an id as long as its unit would hold bytes from elsewhere.
        return (unit.starts_with("app-") || unit.starts_with("snap.")) &&
               (unit.ends_with(".scope") || unit.ends_with(".service")) && unit.size() > id->size();
    }));
}

// Units made for the input as an application id give it back (unit names are
// at most 255 bytes).
void checkUnitRoundTrip(std::string_view id) {
    if (id.empty() || id.size() > 255) return;
    const std::string slice = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    const auto escaped = unitEscape(id, false);
    // An escaped byte takes four characters: 58 hyphens make 232 and are tried, 59 make 236 and
    // are not.
    if (escaped.size() > 255 - 20) return;
    for (const auto& unit : {"app-gnome-" + escaped + "-1234.scope", "app-" + escaped + "-1234.scope",
                             "app-flatpak-" + escaped + "@5678.service", "app-" + escaped + ".service",
                             "snap." + unitEscape(id, true) + ".app-0f3c2b.scope"}) {
        FUZZ_CHECK(xdgApplicationId(slice + unit) == id);
        FUZZ_CHECK(xdgApplicationId(slice + unit + "/sub-1.scope") == id); // inner non-app cgroup
        // The named line comes first on purpose: the unified line has to win wherever it stands.
        FUZZ_CHECK(parseCgroupPath("1:name=systemd:/x\n0::" + slice + unit + "\n") == slice + unit);
    }
}

// Works out the answer independently from the first line that starts with "PPid:"; a later one
// must not make up for a bad number in it.
void checkParentPid(std::string_view text) {
    const auto pid = parseParentPid(text);
    const auto all = lines(text);
    const auto line = std::find_if(all.begin(), all.end(), [](auto l) { return l.starts_with("PPid:"); });
    if (line == all.end()) {
        FUZZ_CHECK(!pid);
        return;
    }
    auto field = line->substr(5);
    // For a field of blanks only the search gives npos; the minimum turns that into the whole
    // field, as remove_prefix() may not go past the end.
    field.remove_prefix(std::min(field.find_first_not_of(" \t"), field.size()));
    // Zero is a valid parent here, unlike in the pids checkNamespacePids() accepts.
    const auto expected = fuzz::decimalIn(field, false, 0, std::numeric_limits<pid_t>::max());
    FUZZ_CHECK(pid.has_value() == expected.has_value());
    if (pid) FUZZ_CHECK(*pid == *expected);
}

void checkParentPidRoundTrip(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    std::uint32_t bits = 0;
    // Copied because data need not be aligned for a 32-bit read.
    std::memcpy(&bits, data, sizeof bits);
    // Clearing the top bit keeps the pid from being negative: 0xffffffff becomes 2147483647.
    const auto ppid = static_cast<pid_t>(bits & 0x7fffffff);
    // The Pid: and TracerPid: lines around it also contain "Pid:", so a parser that matched too
    // loosely would give 7 or 0.
    const auto status = "Name:\tfirefox\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nPid:\t7\nPPid:\t" +
                        std::to_string(ppid) + "\nTracerPid:\t0\n";
    FUZZ_CHECK(parseParentPid(status) == ppid);
}

void checkExecutableName(std::string_view path) {
    const auto name = executableName(path);
    FUZZ_CHECK(name.find('/') == std::string::npos);
    auto shown = path;
    // The mark is ten characters long and is taken off once only: "a (deleted) (deleted)" names
    // the file "a (deleted)".
    if (shown.ends_with(" (deleted)")) shown.remove_suffix(10);
    FUZZ_CHECK(shown.ends_with(name));
    // The name must be a whole last component. The size comparison comes first because a name as
    // long as the path has no character before it; for "/usr/bin/cat" the index is 12 - 3 - 1 = 8,
    // the last slash.
    FUZZ_CHECK(shown.size() == name.size() || shown[shown.size() - name.size() - 1] == '/');

    std::string plain(path);
    // Without slashes the input is a single component, so all of it must come back, even when it
    // ends in " (deleted)" itself.
    std::erase(plain, '/');
    FUZZ_CHECK(executableName("/usr/lib/" + plain + " (deleted)") == plain);
}

void checkFlatpakAppId(std::string_view text) {
    const auto id = parseFlatpakAppId(text);
    if (id) {
        FUZZ_CHECK(!id->empty());
        FUZZ_CHECK(id->find('\n') == std::string::npos);
        // The id has to stand in the text as it is, with nothing rewritten.
        FUZZ_CHECK(text.find(*id) != std::string_view::npos);
    }
    // As the name of a key file laid out as Flatpak writes it: given back,
    // without the blanks around it.
    std::string name(text);
    // Either character could end the line early and leave only part of the name as the value.
    std::erase_if(name, [](char c) { return c == '\n' || c == '\r'; });
    const auto first = name.find_first_not_of(" \t");
    if (first == std::string::npos) return;
    // Blanks inside stay: for "\t a b " the first kept index is 2 and the last 4, so three
    // characters, "a b", remain.
    name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
    // The second name= belongs to another group and must not replace the first.
    FUZZ_CHECK(parseFlatpakAppId("[Application]\nname=" + name + "\nruntime=x\n\n[Instance]\nname=other\n") == name);
}

void checkNamespacePids(std::string_view text) {
    const auto pids = parseNamespacePids(text);
    for (pid_t pid : pids) FUZZ_CHECK(pid > 0);
    // Finding no pids is accepted whatever the text; only pids without an NSpid: field to come
    // from are wrong.
    if (!pids.empty()) FUZZ_CHECK(text.find("NSpid:") != std::string_view::npos);
}

void checkMountFileSystem(std::string_view text) {
    // No expected type is worked out: the call must cope with any text, and what it gives must not
    // run over a line's end.
    const auto type = mountFileSystem(text, 22);
    if (type) FUZZ_CHECK(type->find('\n') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    checkCgroupPath(input);
    // Few inputs parse as a cgroup file, so the id parser gets the raw input as well, in the next
    // call.
    if (auto path = parseCgroupPath(input)) checkApplicationId(*path);
    checkApplicationId(input);
    checkUnitRoundTrip(input);
    checkParentPid(input);
    checkParentPidRoundTrip(data, size);
    checkExecutableName(input);
    checkFlatpakAppId(input);
    checkNamespacePids(input);
    checkMountFileSystem(input);
    return 0;
}
