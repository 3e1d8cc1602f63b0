// Uses every public name of the library as an outside program would.

#include <tarnlow/core.hpp>

#include <cstdio>
#include <type_traits>

// Feeds fixed inputs to the library through its public header and compares the results with
// expected values. A mismatch is printed and counted here without stopping the run, so later
// checks still execute, and main turns the count into the exit status.
static int failures = 0;

static void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

int main() {
    using namespace tarnlow;

    Change change;
    check(change.next({"b", "a", "a", ""}) == std::optional<std::string>(R"({"inputApps":["a","b"]})"),
          "Change::next reports the normalised list");
    check(!change.next({"a", "b"}), "Change::next is quiet without a change");
    check(Change::errorLine("x/y") == R"({"error":"x/y"})", "Change::errorLine");
    Change both;
    check(both.next({"m"}, {"c"}) == std::optional<std::string>(R"({"cameraApps":["c"],"inputApps":["m"]})"),
          "Change::next with cameras reports both sets");
    check(!both.next({"m"}, {"c"}), "Change::next with cameras is quiet without a change");

    InputHolder holder(7, 3, "x.helper", "x.app");
    check(holder.pid == 7 && holder.responsiblePid == 3 && holder.ownId == "x.helper" &&
              holder.responsibleId == "x.app",
          "InputHolder fields");
    check(holder == InputHolder(7, 3, "x.helper", "x.app") && !(holder == InputHolder(7, 7, "", "")),
          "InputHolder equality");
    check(inputBundleIds({holder, InputHolder(9, 9, "y", "")}, -1) == std::vector<std::string>{"x.app", "y"},
          "inputBundleIds chooses and sorts");
    check(inputBundleIds({holder}, 3).empty(), "inputBundleIds excludes by responsible pid");

    static_assert(std::is_base_of_v<std::exception, ReadError>);
    try {
        auto holders = CoreAudioProcesses::holders();
        auto ids = CoreAudioProcesses::inputBundleIds(-1);
        (void)holders;
        (void)ids;
    } catch (const ReadError& error) {
        check(error.message == "cannot read the audio process list", "ReadError message");
    }
    try {
        auto cameras = CameraProcesses::holders();
        (void)cameras;
    } catch (const ReadError& error) {
        check(error.message == "cannot read the camera process list", "ReadError message for cameras");
    }

#ifndef __APPLE__
    check(Permissions::audioCaptureStatus() == -1, "no permission query on Linux");
#endif
    if (failures == 0) std::puts("consumer: every name behaves");
    return failures == 0 ? 0 : 1;
}
