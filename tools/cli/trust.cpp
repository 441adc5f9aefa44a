/*
 * Turns the --trust-uid texts into uids, keeps them for the whole process and appends them to the
 * transport options of a connection or watcher. ParseTrustedUids converts and checks but stores
 * nothing; SetTrustedServerUids must run before AddTrustedServerUids has anything to add.
 */
#include "trust.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace specdbi_cli {

namespace {

// Read and written on the tool's main thread only, before and between connects.
std::vector<std::uint32_t>& Trusted() {
    static std::vector<std::uint32_t> uids;
    return uids;
}

std::string Shown(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

}  // namespace

std::optional<std::string> ParseTrustedUids(const std::vector<std::string>& texts,
                                            std::vector<std::uint32_t>& uids) {
    uids.clear();
    for (const std::string& text : texts) {
        if (text.empty()) {
            return "--trust-uid takes a uid or a user's name, not an empty text";
        }
        // Digits alone are read as a uid, even if a user has such a name. 4294967296 overflows in
        // from_chars; 4294967295 parses and is refused by the UINT32_MAX test.
        if (std::all_of(text.begin(), text.end(),
                        [](unsigned char c) { return c >= '0' && c <= '9'; })) {
            std::uint32_t uid = 0;
            const char* const end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, uid);
            // (uid_t)-1 is "no uid" to the kernel's calls.
            if (error != std::errc() || stop != end || uid == UINT32_MAX) {
                return "--trust-uid takes a uid from 0 to 4294967294 or a user's name, not " +
                       Shown(text);
            }
            uids.push_back(uid);
            continue;
        }
        const passwd* user = ::getpwnam(text.c_str());
        if (user == nullptr) {
            return "--trust-uid takes a uid or a user's name: there is no user " + Shown(text);
        }
        // getpwnam returns static storage that a later lookup may overwrite, so the uid is copied
        // out at once.
        uids.push_back(static_cast<std::uint32_t>(user->pw_uid));
    }
    return std::nullopt;
}

void SetTrustedServerUids(std::vector<std::uint32_t> uids) {
    Trusted() = std::move(uids);
}

void AddTrustedServerUids(trevik::proglibs::ipc2::TransportOptions& options) {
    for (const std::uint32_t uid : Trusted()) {
        // A uid given twice, or already in the options, is not added again.
        if (std::find(options.trustedServerUids.begin(), options.trustedServerUids.end(), uid) ==
            options.trustedServerUids.end()) {
            options.trustedServerUids.push_back(uid);
        }
    }
}

}  // namespace specdbi_cli
