#include "core_audio_enumeration.hpp"

#include <tarnlow/core_audio_processes.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "property_reads.hpp"

using namespace tarnlow;
using namespace tarnlow::macos;

namespace {

// One logged query. Fields that a kind of query does not use stay 0, so that Call{"text"} equals
// the logged entry; for "app" the size field carries the pid.
struct Call {
    std::string what; // "size", "data", "symbol", "app", "text", "release"
    AudioObjectID object = 0;
    std::uint32_t selector = 0;
    std::uint32_t size = 0;
    friend bool operator==(const Call&, const Call&) = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.what << "(" << call.object << ", " << call.selector << ", " << call.size << ")";
}

// The defaults describe a process that is capturing and whose reads succeed, so a test names only
// what differs. The pid has to be set, as 0 disqualifies the object. A status other than 0 makes
// that one read fail.
struct Process {
    OSStatus runningStatus = 0;
    std::uint32_t running = 1;
    OSStatus pidStatus = 0;
    std::int32_t pid = 0;
    OSStatus bundleStatus = 0;
    std::optional<std::string> bundle; // null reference when absent
};

// Global because the enumeration gets a plain function pointer, which can carry no state of its
// own.
std::map<pid_t, pid_t> responsibleFor;
// A pid without an entry gives 0, which the enumeration takes as no answer, and the process then
// stands for itself.
pid_t fakeResponsibility(pid_t pid) {
    auto it = responsibleFor.find(pid);
    return it == responsibleFor.end() ? 0 : it->second;
}

// Answers from a script and records every call in order.
class ScriptedPlatform : public AudioPlatform {
public:
    OSStatus sizeStatus = 0;
    OSStatus listStatus = 0;
    std::optional<std::uint32_t> listSize; // default: 4 per object
    // Upper limit on the entries a list read fills in; the default sets no limit.
    std::uint32_t filledEntries = UINT32_MAX;
    std::vector<AudioObjectID> objects;
    std::map<AudioObjectID, Process> processes;
    bool hasResponsibility = true;
    std::map<pid_t, std::string> applications;
    std::vector<Call> calls;
    // Up by one for each string handed out, down by one for each release; 0 after an enumeration
    // means none was kept.
    int liveStrings = 0;

    OSStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                              const void* qualifier, std::uint32_t& outSize) override {
        expectPlainGlobalRead(address, qualifierSize, qualifier);
        calls.push_back({"size", object, address.selector, outSize});
        if (sizeStatus != 0) return sizeStatus;
        outSize = listSize.value_or(std::uint32_t(objects.size() * 4));
        return 0;
    }

    OSStatus propertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                          const void* qualifier, std::uint32_t& ioSize, void* out) override {
        expectPlainGlobalRead(address, qualifierSize, qualifier);
        calls.push_back({"data", object, address.selector, ioSize});
        if (object == kSystemObject && address.selector == kProcessObjectList) {
            if (listStatus != 0) return listStatus;
            auto n = std::min<std::size_t>({objects.size(), ioSize / 4u, filledEntries});
            if (n > 0) std::memcpy(out, objects.data(), n * 4); // out is null for an empty list
            ioSize = std::uint32_t(n * 4);
            return 0;
        }
        auto it = processes.find(object);
        if (it == processes.end()) return 0x21776879; // '!why'
        const Process& p = it->second;
        switch (address.selector) {
        case kProcessIsRunningInput:
            EXPECT_EQ(*static_cast<std::uint32_t*>(out), 0u);
            if (p.runningStatus) return p.runningStatus;
            std::memcpy(out, &p.running, 4);
            return 0;
        case kProcessPID:
            EXPECT_EQ(*static_cast<std::int32_t*>(out), 0);
            if (p.pidStatus) return p.pidStatus;
            std::memcpy(out, &p.pid, 4);
            return 0;
        case kProcessBundleID: {
            EXPECT_EQ(*static_cast<StringRef*>(out), nullptr);
            if (p.bundleStatus) return p.bundleStatus;
            StringRef ref = p.bundle ? new std::string(*p.bundle) : nullptr;
            if (ref) ++liveStrings;
            std::memcpy(out, &ref, sizeof ref);
            return 0;
        }
        }
        ADD_FAILURE() << "unexpected selector " << address.selector;
        return -1;
    }

    void* findSymbol(const char* name) override {
        calls.push_back({std::string("symbol:") + name});
        return hasResponsibility ? reinterpret_cast<void*>(&fakeResponsibility) : nullptr;
    }

    std::string runningApplicationBundleId(pid_t pid) override {
        calls.push_back({"app", 0, 0, std::uint32_t(pid)});
        auto it = applications.find(pid);
        // An application that is not in the script gives an empty text, the same as one without an
        // identifier.
        return it == applications.end() ? std::string() : it->second;
    }

    std::string stringText(StringRef ref) override {
        calls.push_back({"text"});
        // Dereferences ref, so a caller that passes a null reference breaks here.
        return *static_cast<const std::string*>(ref);
    }

    void releaseString(StringRef ref) override {
        calls.push_back({"release"});
        delete static_cast<const std::string*>(ref);
        --liveStrings;
    }
};

// Spelled out here instead of reusing the header's constants, so a wrong selector there makes the
// logged calls differ from the expected ones.
constexpr std::uint32_t kList = fourCharCode("prs#");
constexpr std::uint32_t kRunning = fourCharCode("piri");
constexpr std::uint32_t kPid = fourCharCode("ppid");
constexpr std::uint32_t kBundle = fourCharCode("pbid");
const Call kSymbol{"symbol:responsibility_get_pid_responsible_for_pid"};

Call data(AudioObjectID object, std::uint32_t selector, std::uint32_t size) { return {"data", object, selector, size}; }
Call app(pid_t pid) { return {"app", 0, 0, std::uint32_t(pid)}; }

class Enumeration : public testing::Test {
protected:
    // The map outlives each test, and an entry left behind would change the responsible pids in
    // the next.
    void SetUp() override { responsibleFor.clear(); }
    ScriptedPlatform platform;
};

TEST_F(Enumeration, ReadsInTheFixedOrderAndReleasesStrings) {
    platform.objects = {100, 101};
    platform.processes[100] = {.pid = 40, .bundle = "x.one"};
    platform.processes[101] = {.pid = 41, .bundle = std::nullopt};
    responsibleFor[41] = 50;
    platform.applications[50] = "x.two";

    // The namespace is needed: the variable is already in scope in its own initializer, so a plain
    // holders would name the variable.
    auto holders = macos::holders(platform);

    // In each holder the process's pid comes first, then the pid responsible for it, its own
    // bundle id and the application's id. Pid 40 has no entry and stands for itself; 41 is
    // answered for by 50, which brings in x.two.
    EXPECT_EQ(holders, (std::vector<InputHolder>{{40, 40, "x.one", ""}, {41, 50, "", "x.two"}}));
    // The symbol is looked up once, after the first usable pid and before the first application
    // query. Object 101 has no bundle, so no text or release follows its last read. The list size
    // is 2 * 4 = 8 bytes.
    const std::vector<Call> expected = {
        {"size", 1, kList, 0},
        data(1, kList, 8),
        data(100, kRunning, 4),
        data(100, kPid, 4),
        kSymbol,
        app(40),
        data(100, kBundle, 8),
        {"text"},
        {"release"},
        data(101, kRunning, 4),
        data(101, kPid, 4),
        app(50),
        data(101, kBundle, 8),
    };
    EXPECT_EQ(platform.calls, expected);
    EXPECT_EQ(platform.liveStrings, 0);
    // Holder 40 has no application id and contributes its own x.one; 41 contributes the id of its
    // application.
    EXPECT_EQ(inputBundleIds(holders, -1), (std::vector<std::string>{"x.one", "x.two"}));
}

TEST_F(Enumeration, ObjectsFailingTheFirstTwoReadsCostNothingMore) {
    // Objects 1 to 5 each fall out for another reason: flag unreadable, not running, pid
    // unreadable, pid 0, pid negative. Object 6 stays in although its bundle read fails, only with
    // an empty id. The number 1 is also the system object's, and the platform tells the two apart
    // by selector.
    platform.objects = {1, 2, 3, 4, 5, 6, 7};
    platform.processes[1] = {.runningStatus = -1, .pid = 10};
    platform.processes[2] = {.running = 0, .pid = 11};
    platform.processes[3] = {.pidStatus = -1, .pid = 12};
    platform.processes[4] = {.pid = 0};
    platform.processes[5] = {.pid = -3};
    platform.processes[6] = {.pid = 16, .bundleStatus = -1, .bundle = "ignored"};
    // 7 is unknown to the platform: every read of it fails.

    auto holders = macos::holders(platform);

    EXPECT_EQ(holders, (std::vector<InputHolder>{{16, 16, "", ""}}));
    // Objects 1, 2 and 7 cost one read, 3 to 5 cost two, and only 6 goes on to the symbol, the
    // application and the bundle. The list size is 7 * 4 = 28 bytes.
    const std::vector<Call> expected = {
        {"size", 1, kList, 0},
        data(1, kList, 28),
        data(1, kRunning, 4),
        data(2, kRunning, 4),
        data(3, kRunning, 4),
        data(3, kPid, 4),
        data(4, kRunning, 4),
        data(4, kPid, 4),
        data(5, kRunning, 4),
        data(5, kPid, 4),
        data(6, kRunning, 4),
        data(6, kPid, 4),
        kSymbol,
        app(16),
        data(6, kBundle, 8),
        data(7, kRunning, 4),
    };
    EXPECT_EQ(platform.calls, expected);
    EXPECT_EQ(platform.liveStrings, 0);
}

TEST_F(Enumeration, ListFailuresAreReadErrors) {
    // Either of the two list queries may fail, and the caller must see the same message for both.
    for (bool sizeFails : {true, false}) {
        ScriptedPlatform p;
        p.objects = {100};
        p.processes[100] = {.pid = 40};
        (sizeFails ? p.sizeStatus : p.listStatus) = 0x77686f3f;
        try {
            macos::holders(p);
            ADD_FAILURE() << "no ReadError";
        } catch (const ReadError& error) {
            EXPECT_EQ(error.message, "cannot read the audio process list");
            EXPECT_STREQ(error.what(), "cannot read the audio process list");
        }
        EXPECT_EQ(p.calls.size(), sizeFails ? 1u : 2u); // nothing read past the failure
    }
}

TEST_F(Enumeration, ListSizesAndUnfilledEntries) {
    struct Case {
        std::uint32_t size;
        std::uint32_t filled;
        std::vector<AudioObjectID> visited; // objects whose running flag is read
    };
    for (const auto& c : std::vector<Case>{
             {0, UINT32_MAX, {}},
             {3, UINT32_MAX, {}},         // below one entry
             {9, UINT32_MAX, {100, 101}}, // rounded down
             {12, 1, {100, 0, 0}},        // entries the read left alone stay 0 and are visited
         }) {
        ScriptedPlatform p;
        p.objects = {100, 101, 102};
        p.listSize = c.size;
        p.filledEntries = c.filled;
        // No process is scripted, so no object can qualify; only which ones get visited matters
        // here.
        EXPECT_TRUE(macos::holders(p).empty());
        // at(1) also requires that the list is read when its size is 0. The size goes on as it
        // came, so 9 is passed as 9 and not as 8.
        EXPECT_EQ(p.calls.at(1), data(1, kList, c.size)) << "the size from the size query is passed";
        std::vector<AudioObjectID> visited;
        for (const auto& call : p.calls)
            if (call.selector == kRunning) visited.push_back(call.object);
        EXPECT_EQ(visited, c.visited) << "size " << c.size;
    }
}

TEST_F(Enumeration, ResponsibilityFallbacks) {
    platform.objects = {1, 2, 3};
    platform.processes[1] = {.pid = 10, .bundle = "own.a"};
    platform.processes[2] = {.pid = 11, .bundle = "own.b"};
    platform.processes[3] = {.pid = 12, .bundle = "own.c"};
    responsibleFor[10] = -1; // negative: none
    responsibleFor[11] = 77; // an application without an identifier
    platform.applications[12] = "app.c";

    // Pid 10 gets -1 and keeps itself. Pid 11 keeps 77 as its responsible pid although that
    // application has no id. Pid 12 has no entry, stands for itself, and so gets app.c beside its
    // own id.
    EXPECT_EQ(macos::holders(platform),
              (std::vector<InputHolder>{{10, 10, "own.a", ""}, {11, 77, "own.b", ""}, {12, 12, "own.c", "app.c"}}));
}

TEST_F(Enumeration, MissingResponsibilityFunctionIsLookedUpOnce) {
    platform.hasResponsibility = false;
    platform.objects = {1};
    platform.processes[1] = {.pid = 10};
    // Would show as 99 in the result if the function were found after all.
    responsibleFor[10] = 99;
    EXPECT_EQ(macos::holders(platform), (std::vector<InputHolder>{{10, 10, "", ""}}));
    platform.hasResponsibility = true; // later answers do not matter: the slot is resolved
    // The same platform object is used again, so this shows that a failed lookup is remembered as
    // well as a successful one.
    EXPECT_EQ(macos::holders(platform), (std::vector<InputHolder>{{10, 10, "", ""}}));
    EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), kSymbol), 1);
}

TEST_F(Enumeration, NoLookupBeforeAnObjectQualifies) {
    platform.objects = {1};
    platform.processes[1] = {.running = 0};
    macos::holders(platform);
    EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), kSymbol), 0);
}

TEST_F(Enumeration, RacingThreadsResolveTheSlotOnce) {
    std::vector<std::thread> threads;
    // Sized before any thread starts; each thread then writes only its own element, so the results
    // need no lock.
    std::vector<ResponsibilityFunction> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = platform.responsibilityFunction(); });
    // All threads must have ended before calls and seen are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(platform.calls, std::vector<Call>{kSymbol});
    for (auto f : seen) EXPECT_EQ(f, &fakeResponsibility);
}

TEST(SystemPlatform, FailuresPassThroughTheConvenienceCall) {
    // Whatever the system has, the call either answers with sorted unique ids or
    // fails with the one message.
    try {
        auto ids = CoreAudioProcesses::inputBundleIds(-1);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    } catch (const ReadError& error) {
        EXPECT_EQ(error.message, "cannot read the audio process list");
    }
}

} // namespace

namespace {

TEST_F(Enumeration, ThousandsOfPollsWithChurnReleaseEveryString) {
    // The fixed seed gives the same sequence on every run, so a poll that fails can be reached
    // again by its number.
    std::mt19937 random(7);
    std::size_t reported = 0;
    for (int poll = 0; poll < 10000; ++poll) {
        // Without this the log would keep growing through all 10000 polls.
        platform.calls.clear();
        platform.objects.clear();
        platform.processes.clear();
        const auto count = random() % 12;
        // Between 0 and 11 objects, numbered from 100 in every poll, so the same number comes back
        // with another pid, flag or bundle.
        for (AudioObjectID object = 100; object < 100 + count; ++object) {
            platform.objects.push_back(object);
            platform.processes[object] = {
                .running = random() % 3 != 0 ? 1u : 0u,
                .pid = static_cast<std::int32_t>(random() % 50),
                .bundle = random() % 4 ? std::optional<std::string>("x.app" + std::to_string(object)) : std::nullopt};
        }
        reported += macos::holders(platform).size();
        // Stops at the first poll that leaves a string behind; the count is not reset between
        // polls, so a later number would mislead.
        ASSERT_EQ(platform.liveStrings, 0) << "poll " << poll;
    }
    // Had no process ever qualified, the balanced string count would prove nothing.
    EXPECT_GT(reported, 0u);
}

} // namespace
