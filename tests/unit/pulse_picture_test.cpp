// Who captures on a PulseAudio server: the rules on small snapshots.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "picture_owners.hpp"
#include "pulse_picture.hpp"

using namespace tarnlow::os;
using namespace tarnlow::os::testing;

namespace {

// Stands for the server's process in both kinds of owner, and differs from the pids the clients
// claim (55, 56), so that a mix-up of the two shows.
constexpr pid_t kDaemon = 10;

// A server with a null sink and a sound card, and helpers to add to it.
struct Server {
    PaSnapshot snapshot;
    // One counter numbers modules, clients, sinks and sources alike, so an index used for the
    // wrong kind of object finds nothing. The constructor takes 100 to 104, so the first object a
    // case adds gets 105.
    std::uint32_t next = 100;
    std::uint32_t nullSink = 0, card = 0, mic = 0;

    Server() {
        nullSink = sink(module("module-null-sink"));
        auto alsa = module("module-alsa-card");
        card = sink(alsa);
        // The card's sink and the microphone share one owner module, as with a real sound card.
        mic = source(alsa);
    }

    std::uint32_t module(std::string name) {
        snapshot.modules[next] = std::move(name);
        return next++;
    }
    std::uint32_t client(std::optional<pid_t> pid, std::string binary = "") {
        snapshot.clients[next] = PaClient{pid, std::move(binary)};
        return next++;
    }
    std::uint32_t sink(std::uint32_t owner) {
        snapshot.sinks[next] = PaDevice{owner, false};
        return next++;
    }
    std::uint32_t source(std::uint32_t owner, bool monitor = false) {
        snapshot.sources.push_back({owner, monitor, next});
        return next++;
    }
    // A monitor belongs to its sink's module and also records which sink it listens to, the link
    // needed to trace what plays into it. The sink must already be in the snapshot, or at()
    // throws.
    std::uint32_t monitorOf(std::uint32_t sink) {
        snapshot.sources.push_back({snapshot.sinks.at(sink).ownerModule, true, next, sink});
        return next++;
    }
    void record(std::optional<std::uint32_t> client, PaSourceOutput output = {}) {
        output.client = client;
        // Filled in so that a plain recording is not mistaken for a low-rate stream; a rate or
        // source the case gives is kept.
        if (output.rate == 0) output.rate = 44100;
        if (!output.source) output.source = mic;
        snapshot.sourceOutputs.push_back(output);
    }
    void moduleRecords(std::uint32_t module) { record(std::nullopt, {.ownerModule = module}); }
    void modulePlays(std::uint32_t module, std::optional<std::uint32_t> into) {
        snapshot.sinkInputs.push_back({std::nullopt, module, into});
    }
    // A loopback from a source into the given sink.
    std::uint32_t loopback(std::optional<std::uint32_t> into) {
        auto m = module("module-loopback");
        // The recording and the playing half have only the owner module in common; that is what
        // pairs them when a capture is followed to where it goes.
        moduleRecords(m);
        modulePlays(m, into);
        return m;
    }
    // A filter's sink (a LADSPA or virtual sink) that plays into the given sink.
    std::uint32_t filterSink(std::optional<std::uint32_t> into) {
        auto m = module("module-ladspa-sink");
        modulePlays(m, into);
        // The sink has the same owner module as the playing stream, so what enters the sink can be
        // followed to the sink it plays into. Returned is the sink's index, ready to be fed by
        // another stream, whereas loopback returns its module.
        return sink(m);
    }

    std::vector<StreamOwner> owners() const {
        auto owners = ownersOf(pulsePicture(snapshot, kDaemon));
        for (auto& owner : owners) owner.statedName.clear(); // names: PulsePicture.NamesAsTheServerGivesThem
        std::sort(owners.begin(), owners.end(),
                  [](const auto& a, const auto& b) { return std::tie(a.kind, a.client) < std::tie(b.kind, b.client); });
        return owners;
    }
};

// A client of the given index: numbered from 1, as 0 means none.
StreamOwner pulseClient(std::uint32_t index, std::optional<pid_t> claimed, std::string binary) {
    // Widened before adding, so the highest 32-bit index cannot wrap round to 0. A client at index
    // 105 is expected as 106.
    return {StreamOwner::Kind::PulseClient, kDaemon, std::uint64_t{index} + 1, claimed, std::move(binary)};
}
const StreamOwner kServer{StreamOwner::Kind::Server, kDaemon, 0, std::nullopt, ""};
const std::vector<StreamOwner> kNone;

struct Case {
    const char* what;
    // The expected owners can only be written once the case has added its objects, as they contain
    // the indexes handed out on the way.
    std::function<std::vector<StreamOwner>(Server&)> build; // returns what must be found
};

// sharesPool: the server hands its clients a memory pool, as PulseAudio
// itself does (and its emulation by PipeWire, or one started without shared
// memory, does not).
void check(const std::vector<Case>& cases, bool sharesPool = true) {
    for (const auto& c : cases) {
        Server s;
        s.snapshot.sharesPool = sharesPool;
        auto expected = c.build(s);
        EXPECT_EQ(s.owners(), expected) << c.what;
    }
}
void checkWithoutPool(const std::vector<Case>& cases) { check(cases, false); }

// On a server that shares no pool with its clients.
TEST(PulsePicture, AClientsStreamCapturesUnlessPausedOrALevelMeter) {
    auto meter = [](std::uint32_t rate) { return PaSourceOutput{.resampleMethod = "peaks", .rate = rate}; };
    checkWithoutPool({
        {"a recorder",
         [](Server& s) {
             auto c = s.client(55, "pacat");
             s.record(c);
             return std::vector{pulseClient(c, 55, "pacat")};
         }},
        {"corked",
         [](Server& s) {
             s.record(s.client(55), {.corked = true});
             return kNone;
         }},
        {"a level meter: peaks at 25 Hz",
         [&](Server& s) {
             s.record(s.client(55), meter(25));
             return kNone;
         }},
        {"... at the highest rate a meter may have",
         [&](Server& s) {
             s.record(s.client(55), meter(100));
             return kNone;
         }},
        {"peaks at a rate that carries speech",
         [&](Server& s) {
             auto c = s.client(55, "pacat");
             s.record(c, meter(8000));
             return std::vector{pulseClient(c, 55, "pacat")};
         }},
        {"a low rate without peaks",
         [](Server& s) {
             auto c = s.client(55, "pacat");
             s.record(c, {.resampleMethod = "speex-float-1", .rate = 25});
             return std::vector{pulseClient(c, 55, "pacat")};
         }},
        {"a client that claims nothing",
         [](Server& s) {
             auto c = s.client(std::nullopt);
             s.record(c);
             return std::vector{pulseClient(c, std::nullopt, "")};
         }},
        {"the daemon's first client, whose index is 0",
         [](Server& s) {
             s.snapshot.clients[0] = {55, "pacat"};
             s.record(0);
             return std::vector{pulseClient(0, 55, "pacat")};
         }},
        {"a client gone since its stream was listed",
         [](Server& s) {
             s.record(999);
             return std::vector{pulseClient(999, std::nullopt, "")};
         }},
        {"the native protocol's module owns every client's stream: that makes it no module stream",
         [](Server& s) {
             auto protocol = s.module("module-native-protocol-unix");
             auto c = s.client(55, "pacat");
             s.record(c, {.ownerModule = protocol});
             s.source(protocol); // nonsense, but it must not matter
             return std::vector{pulseClient(c, 55, "pacat")};
         }},
    });
}

// A module's capture is followed through the streams the same module plays and the sinks they
// enter. It is exempt if every route ends in a null sink or the module offers the capture as a
// source of its own. Where the route is unknown, the capture counts as the server's.
TEST(PulsePicture, TheServersCaptureIsExemptOnlyWhileItStaysInside) {
    check({
        {"a loopback into a null sink",
         [](Server& s) {
             s.loopback(s.nullSink);
             return kNone;
         }},
        {"a loopback into a sound card",
         [](Server& s) {
             s.loopback(s.card);
             return std::vector{kServer};
         }},
        {"a loopback into a pipe",
         [](Server& s) {
             // A sink with no onward stream is not inside for that reason alone: only the null
             // sink is known to drop what it gets.
             s.loopback(s.sink(s.module("module-pipe-sink")));
             return std::vector{kServer};
         }},
        {"a loopback not playing into anything yet",
         [](Server& s) {
             s.loopback(std::nullopt);
             return std::vector{kServer};
         }},
        {"a loopback into a sink that is gone",
         [](Server& s) {
             s.loopback(4242);
             return std::vector{kServer};
         }},
        {"through a filter into a null sink",
         [](Server& s) {
             // The loopback plays into the filter's sink, the filter's module plays into the null
             // sink, and there the route ends. The sound card case below differs in its last step
             // alone.
             s.loopback(s.filterSink(s.nullSink));
             return kNone;
         }},
        {"through a filter into a sound card",
         [](Server& s) {
             s.loopback(s.filterSink(s.card));
             return std::vector{kServer};
         }},
        {"into a combined sink of which one part is a sound card",
         [](Server& s) {
             auto combine = s.module("module-combine-sink");
             // Two streams of one module make the route branch. A single branch that reaches a
             // sound card is enough to count.
             s.modulePlays(combine, s.nullSink);
             s.modulePlays(combine, s.card);
             s.loopback(s.sink(combine));
             return std::vector{kServer};
         }},
        {"into filters that feed each other",
         [](Server& s) {
             auto a = s.module("module-virtual-sink"), b = s.module("module-virtual-sink");
             auto sinkA = s.sink(a), sinkB = s.sink(b);
             // A plays into B's sink and B into A's, so following the route has to remember the
             // sinks already visited or it would never finish. No way out is found, hence no
             // owner.
             s.modulePlays(a, sinkB);
             s.modulePlays(b, sinkA);
             s.loopback(sinkA);
             return kNone;
         }},
        {"an echo canceller: the capture becomes a source of its own",
         [](Server& s) {
             auto ec = s.module("module-echo-cancel");
             s.moduleRecords(ec);
             // The module's own source exempts it even though it also plays into a sound card;
             // whoever records from that source has a stream that is judged by itself.
             s.source(ec);
             s.modulePlays(ec, s.card); // its playback side carries what is played, not the capture
             return kNone;
         }},
        {"a module whose only source is a sink's monitor",
         [](Server& s) {
             auto m = s.module("module-something");
             s.moduleRecords(m);
             s.sink(m);
             // A monitor carries what is played into a sink, not what the module recorded, so it
             // does not exempt the module as a real source would.
             s.source(m, true);
             return std::vector{kServer};
         }},
        {"a capture with nothing to pair with (rtp-send)",
         [](Server& s) {
             s.moduleRecords(s.module("module-rtp-send"));
             return std::vector{kServer};
         }},
        {"a stream of neither client nor module",
         [](Server& s) {
             s.record(std::nullopt);
             return std::vector{kServer};
         }},
        {"a paused loopback into a sound card",
         [](Server& s) {
             auto m = s.module("module-loopback");
             // Being corked settles it before any route is followed; running, the same loopback
             // would count.
             s.record(std::nullopt, {.ownerModule = m, .corked = true});
             s.modulePlays(m, s.card);
             return kNone;
         }},
        {"a client's stream into a sound card does not take a module's capture out",
         [](Server& s) {
             auto m = s.loopback(s.nullSink);
             // This stream carries the module's index but has a client too. Only streams without a
             // client belong to the module's route, otherwise the loopback would seem to reach the
             // sound card.
             s.snapshot.sinkInputs.push_back({s.client(55), m, s.card});
             return kNone;
         }},
    });
}

// On a server that shares no pool with its clients.
TEST(PulsePicture, ALevelMeterMetersOnlyASourceOrASinksMonitorDirectly) {
    auto meter = [](std::uint32_t source) {
        return PaSourceOutput{.resampleMethod = "peaks", .rate = 25, .source = source};
    };
    // A filter that records the microphone and gives it back as a source of
    // its own (module-remap-source, module-virtual-source, a band-pass).
    auto filterSource = [](Server& s) {
        auto m = s.module("module-remap-source");
        s.moduleRecords(m);
        return s.source(m);
    };
    checkWithoutPool({
        {"the microphone",
         [&](Server& s) {
             s.record(s.client(55), meter(s.mic));
             return kNone;
         }},
        {"a sink's monitor with only players in it",
         [&](Server& s) {
             s.snapshot.sinkInputs.push_back({s.client(56), std::nullopt, s.nullSink});
             s.record(s.client(55), meter(s.monitorOf(s.nullSink)));
             return kNone;
         }},
        {"a filter's source",
         [&](Server& s) {
             auto c = s.client(55, "pavucontrol");
             s.record(c, meter(filterSource(s)));
             return std::vector{pulseClient(c, 55, "pavucontrol")};
         }},
        {"four band-pass filters' sources, one meter each",
         [&](Server& s) {
             auto c = s.client(55, "vocoder");
             for (int band = 0; band < 4; ++band) s.record(c, meter(filterSource(s)));
             auto owner = pulseClient(c, 55, "vocoder");
             return std::vector{owner, owner, owner, owner};
         }},
        {"the monitor of a null sink that a loopback feeds",
         [&](Server& s) {
             s.loopback(s.nullSink);
             auto c = s.client(55, "pavucontrol");
             s.record(c, meter(s.monitorOf(s.nullSink)));
             return std::vector{pulseClient(c, 55, "pavucontrol")};
         }},
        {"... through a filter's sink",
         [&](Server& s) {
             s.loopback(s.filterSink(s.nullSink));
             auto c = s.client(55, "pavucontrol");
             s.record(c, meter(s.monitorOf(s.nullSink)));
             return std::vector{pulseClient(c, 55, "pavucontrol")};
         }},
        {"the monitor of a filter's sink that only players feed",
         [&](Server& s) {
             auto filter = s.filterSink(s.card);
             s.snapshot.sinkInputs.push_back({s.client(56), std::nullopt, filter});
             s.record(s.client(55), meter(s.monitorOf(s.card)));
             return kNone;
         }},
        {"a source gone since the meter was listed",
         [&](Server& s) {
             auto c = s.client(55, "pavucontrol");
             s.record(c, meter(4242));
             return std::vector{pulseClient(c, 55, "pavucontrol")};
         }},
    });
}

// PulseAudio hands every client its pool, through which the audio of every
// source that is recorded passes at full rate: a meter can read it there.
TEST(PulsePicture, WhereTheServerSharesItsPoolEveryMeterCaptures) {
    auto meter = [](std::uint32_t source) {
        return PaSourceOutput{.resampleMethod = "peaks", .rate = 25, .source = source};
    };
    check({
        {"a meter of the microphone",
         [&](Server& s) {
             auto c = s.client(55, "pavucontrol");
             s.record(c, meter(s.mic));
             return std::vector{pulseClient(c, 55, "pavucontrol")};
         }},
        {"a meter of a sink's monitor with only players in it",
         [&](Server& s) {
             s.snapshot.sinkInputs.push_back({s.client(56), std::nullopt, s.nullSink});
             auto c = s.client(55, "pavucontrol");
             s.record(c, meter(s.monitorOf(s.nullSink)));
             return std::vector{pulseClient(c, 55, "pavucontrol")};
         }},
        {"a paused meter",
         [&](Server& s) {
             auto output = meter(s.mic);
             output.corked = true;
             s.record(s.client(55), output);
             return kNone;
         }},
    });
}

// Whatever is recorded passes through the server's shared memory, meters and
// the server's own streams included: a capture source runs.
TEST(PulsePicture, ASourceRunsWhileAnythingRecordsIt) {
    Server s;
    EXPECT_FALSE(pulsePicture(s.snapshot, kDaemon).sourceRuns);
    s.record(s.client(55), {.corked = true});
    EXPECT_FALSE(pulsePicture(s.snapshot, kDaemon).sourceRuns);
    for (bool pool : {true, false}) {
        Server meter;
        meter.snapshot.sharesPool = pool;
        meter.record(meter.client(55), {.resampleMethod = "peaks", .rate = 25});
        EXPECT_TRUE(pulsePicture(meter.snapshot, kDaemon).sourceRuns);
    }
    s.loopback(s.nullSink);
    const auto picture = pulsePicture(s.snapshot, kDaemon);
    EXPECT_TRUE(picture.capturing.empty());
    EXPECT_TRUE(picture.sourceRuns);
}

TEST(PulsePicture, ClaimsAreListedAndTheServerSideIsReadOnlyWhenNeeded) {
    Server s;
    auto a = s.client(55), b = s.client(56);
    s.client(std::nullopt);
    auto claims = claimsOf(pulsePicture(s.snapshot, kDaemon));
    std::sort(claims.begin(), claims.end(), [](const auto& x, const auto& y) { return x.client < y.client; });
    EXPECT_EQ(claims, (std::vector<PulseClaim>{{a + 1, 55}, {b + 1, 56}}));
    EXPECT_EQ(pulsePicture(s.snapshot, kDaemon).server, kDaemon);

    s.record(a);
    s.record(std::nullopt, {.ownerModule = 1, .corked = true});
    EXPECT_FALSE(needsServerSide(s.snapshot));
    s.moduleRecords(1);
    EXPECT_TRUE(needsServerSide(s.snapshot));
    s.snapshot.sourceOutputs.clear();
    s.record(a, {.resampleMethod = "peaks", .rate = 25});
    EXPECT_TRUE(needsServerSide(s.snapshot)); // whence a meter's audio comes
}

// PipeWire's pulse server tells no resample method: it converts a stream of
// its own client that asks for peaks itself, and says whose a client is by
// the process it came from, as it tells of this tool's own client. A client of
// the daemon itself, listed through it, has all of its audio.
TEST(PulsePicture, PipeWiresPulseServerMetersItsOwnClients) {
    // Differs from kDaemon, as the process that PulseAudio clients come from need not be the
    // daemon.
    constexpr pid_t kFrontEnd = 12411;
    // The resample method reads "PipeWire" whatever the stream asked for, so the property is what
    // tells a meter here.
    const PaSourceOutput peaks{.resampleMethod = "PipeWire", .rate = 25, .peaksProperty = true};
    struct Case {
        const char* what;
        // Comparing this with the recorder's process shows whether the recorder came through the
        // same pulse server. The two have to be present as well as equal: in the last case both
        // are missing, and the peaks property is not believed.
        std::optional<pid_t> toolsClient; // the process this tool's own client came from
        std::optional<pid_t> recorders;
        PaSourceOutput output;
        bool captures;
    };
    for (const auto& c : std::vector<Case>{
             {"its client's meter", kFrontEnd, kFrontEnd, peaks, false},
             {"... at a rate that carries speech",
              kFrontEnd,
              kFrontEnd,
              {.resampleMethod = "PipeWire", .rate = 8000, .peaksProperty = true},
              true},
             {"... without peaks", kFrontEnd, kFrontEnd, {.resampleMethod = "PipeWire", .rate = 25}, true},
             {"a native client's", kFrontEnd, 22934, peaks, true},
             {"PulseAudio: only its resample method tells", std::nullopt, std::nullopt, peaks, true},
         }) {
        Server s;
        auto own = s.client(3, "tarnlow");
        s.snapshot.clients[own].securePid = c.toolsClient;
        // Set after the client exists, as it is the index by which the tool's own entry is found
        // in the snapshot.
        s.snapshot.ownClient = own;
        auto recorder = s.client(55, "rec");
        s.snapshot.clients[recorder].securePid = c.recorders;
        s.record(recorder, c.output);
        // The tool's own client records nothing, so the recorder is the only possible owner.
        EXPECT_EQ(s.owners().size(), c.captures ? 1u : 0u) << c.what;
    }
}

TEST(PulsePicture, NamesAsTheServerGivesThem) {
    Server s;
    auto flatpak = s.client(2, "pacat");
    s.snapshot.clients[flatpak].appId = "org.example.A";
    auto named = s.client(std::nullopt);
    s.snapshot.clients[named].applicationName = "Recorder";
    auto nothing = s.client(std::nullopt);
    s.record(flatpak);
    s.record(s.client(55, "pacat"));
    s.record(named);
    s.record(nothing, {.name = "Record Stream"});
    s.record(nothing);
    s.moduleRecords(s.module("module-simple-protocol-tcp"));
    std::vector<std::string> names;
    for (const auto& owner : ownersOf(pulsePicture(s.snapshot, kDaemon))) names.push_back(owner.statedName);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Record Stream", "Recorder", "org.example.A", "pacat", "pulseaudio",
                                               "pulseaudio"}));
    // On PipeWire's pulse server, the server's own is PipeWire's.
    auto own = s.client(3, "tarnlow");
    s.snapshot.clients[own].securePid = 12411;
    s.snapshot.ownClient = own;
    names.clear();
    for (const auto& owner : ownersOf(pulsePicture(s.snapshot, kDaemon)))
        if (owner.kind == StreamOwner::Kind::Server) names.push_back(owner.statedName);
    EXPECT_EQ(names, std::vector<std::string>{"pipewire"});
}

} // namespace
