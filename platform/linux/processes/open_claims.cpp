#include "open_claims.hpp"

#include <map>

namespace tarnlow::os {

std::vector<std::pair<std::uint64_t, ClaimVerdict>>
judgeOpenClaims(ProcessFacts& facts, pid_t pid, const std::vector<OpenClaim>& claims, pid_t pulseServer) {
    std::size_t claimants = 0;
    for (const auto& claim : claims) claimants += claim.pid == pid;
    // One verdict for each binary named: what the process runs and holds is
    // the same for every claim of it.
    std::map<std::string, ClaimVerdict> byBinary;
    std::vector<std::pair<std::uint64_t, ClaimVerdict>> verdicts;
    for (const auto& claim : claims) {
        if (claim.pid != pid) continue;
        auto found = byBinary.find(claim.binary);
        if (found == byBinary.end())
            found = byBinary.emplace(claim.binary, judgeClaim(facts, pid, claim.binary, pulseServer, claimants)).first;
        verdicts.emplace_back(claim.client, found->second);
    }
    return verdicts;
}

} // namespace tarnlow::os
