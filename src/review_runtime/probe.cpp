/*
 * Decides whether the listener on a loopback port holds the local credential and reports itself
 * ready. The probe connects, reads the credential file, then makes one status request with a fresh
 * challenge, and each step runs only if the one before it succeeded. Only a refused connection
 * counts as nobody listening; other failures carry one of two codes. On success the open channel
 * moves into the outcome, so later requests can use the connection that was checked.
 */
#include "review_runtime/probe.hpp"


#include <nlohmann/json.hpp>

#include "review_runtime/protocol.hpp"
#include "util/regular_file.hpp"
#include "util/uuid.hpp"

namespace tallow {
namespace {

using namespace std::chrono_literals;
namespace rp = runtime_protocol;

constexpr auto kConnectLimit = 3s;
constexpr auto kStatusLimit = 2s;
constexpr uint64_t kStatusBodyLimit = 4096;
constexpr size_t kCredentialSize = 64;

}  // namespace

std::optional<std::string> read_local_api_credential(const std::filesystem::path& evidence_dir) {
    // O_NOFOLLOW: a link in the credential's place is refused, not followed;
    // what was opened is then judged by its own descriptor.
    auto file = open_regular_file(evidence_dir / rp::kCredentialFile, O_RDONLY | O_NOFOLLOW);
    // The size must be exact, so even a newline after the 64 characters is refused.
    if (!file || file->st.st_size != static_cast<off_t>(kCredentialSize)) return std::nullopt;
    // One byte more than needed: if the file grew after its size was taken, the read gets 65 bytes
    // and the comparison with 64 fails.
    char buf[kCredentialSize + 1];
    uint64_t got = 0;
    if (!pread_fully(file->fd.get(), buf, sizeof buf, 0, got) || got != kCredentialSize) return std::nullopt;
    std::string text(buf, kCredentialSize);
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return text;
}

std::expected<void, std::string> check_runtime_status(HttpChannel& channel, uint16_t port,
                                                      std::string_view credential, Deadline deadline) {
    const auto port_in_use = std::unexpected(std::string(kRuntimePortInUse));
    const auto unavailable = std::unexpected(std::string(kRuntimeUnavailable));
    const auto challenge = random_uuid_v4();
    if (!challenge) return unavailable;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(port)},
        {"Origin", std::string(rp::kOrigin)},
        {std::string(rp::kChallengeHeader), *challenge},
    };
    // A listener that takes the connection and then says nothing (a runtime
    // whose workers are all held, say) is not answering: that is not a
    // foreign program on the port.
    auto silent = [&] { return std::chrono::steady_clock::now() >= deadline; };
    if (!channel.send_request("GET", rp::kStatusPath, headers, {}, deadline))
        return silent() ? unavailable : port_in_use;
    auto head = channel.read_head(deadline);
    if (!head) return silent() ? unavailable : port_in_use;
    // The proof first: nothing else of an unproven listener's answer is used.
    const auto proof = head->header(rp::kProofHeader);
    // The proof is checked against the credential, the port and this call's challenge. On failure
    // the channel is closed, so it cannot carry a later request.
    if (!proof || !rp::proof_matches(*proof, credential, port, *challenge)) {
        channel.close();
        return port_in_use;
    }
    // From here on the listener has proved itself, so failures mean not ready and no longer a port
    // held by another program.
    if (head->status != 200) {
        channel.close();
        return unavailable;
    }
    auto body = channel.read_body(*head, kStatusBodyLimit, deadline);
    if (!body) return unavailable;
    // The last argument turns exceptions off; malformed text gives a discarded value, which is
    // tested next.
    const auto status = nlohmann::json::parse(*body, nullptr, false);
    if (status.is_discarded() || !status.is_object()) return unavailable;
    const auto it = status.find("status");
    if (it == status.end() || !it->is_string() || it->get_ref<const std::string&>() != rp::kReadyStatus)
        return unavailable;
    return {};
}

ProbeOutcome probe_runtime(const std::filesystem::path& evidence_dir, uint16_t port) {
    ProbeOutcome out;
    auto fd = connect_loopback(port, std::chrono::steady_clock::now() + kConnectLimit);
    if (!fd) {
        // The default outcome already says that nothing is listening.
        if (fd.error() == ConnectError::Refused) return out;
        out.kind = ProbeOutcome::Kind::Failed;
        out.code = kRuntimeUnavailable;
        return out;
    }
    auto credential = read_local_api_credential(evidence_dir);
    // Something accepted the connection, but without a credential it cannot be checked, so the
    // port counts as taken.
    if (!credential) {
        out.kind = ProbeOutcome::Kind::Failed;
        out.code = kRuntimePortInUse;
        return out;
    }
    auto channel = std::make_unique<HttpChannel>(std::move(*fd));
    // The status limit starts here, separate from the connect limit: up to 3 s to connect, then 2
    // s for the exchange.
    auto checked = check_runtime_status(*channel, port, *credential, std::chrono::steady_clock::now() + kStatusLimit);
    if (!checked) {
        out.kind = ProbeOutcome::Kind::Failed;
        out.code = std::move(checked.error());
        return out;
    }
    out.kind = ProbeOutcome::Kind::Verified;
    out.verified = VerifiedRuntime{std::move(*credential), evidence_dir, std::move(channel), port};
    return out;
}

}  // namespace tallow
