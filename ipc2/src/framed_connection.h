// Connections whose messages travel as frames on a channel (frame.h): the
// server side that serves one accepted client, and the client side.
//
// Threads. On the server, the thread that holds a connection's reading role
// reads a request and runs it itself, then reads on, so a quick request costs
// no hand-over between threads; when a request runs longer than a fraction of
// a millisecond, another thread of the connection (up to its calls in flight)
// takes the role over, so a slow call holds up neither the connection's other
// calls nor other connections; while requests overlap and run that long, the
// role goes to a waiting thread as soon as each is read. A server's threads
// are joined once they end, and at a normal exit the connections still served
// are shut down and their threads waited for (briefly) before the process
// takes its libraries down. Both sides encode and read messages in buffers of
// the connection's pool (buffer_pool.h), bounded by keptBufferBytes. On the
// client a calling thread writes its request and then either reads frames
// itself, handing other callers their replies, or waits while another caller
// reads. A caller whose write cannot go on reads
// meanwhile when nobody else does, since the server reads no further request
// while its replies wait unread. The client's one thread of its own reads
// nothing while the server lives: it waits for the server's end (which
// replies do not wake) and then closes the connection once no caller reads,
// so that an idle connection learns of it at once, and no call pays for it.
// It is joined as the connection closes or goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission.h"
#include "channel.h"
#include "handshake.h"
#include "ipc2/connection_handler.h"
#include "ipc2/errors.h"
#include "ipc2/transport_options.h"
#include "report_limiter.h"
#include "server_side.h"
#include "shm_channel.h"
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

// What a listener hands the connection of a client it admitted.
struct AdmittedClient {
    // The published name's admission state, which the connection counts in.
    std::shared_ptr<Admission> admission;
    // The listener's limiter of reports on peers, which its refusals and the
    // connections' own (a failed handshake, a dropped client) share, each
    // reason and source apart; the listener writes its summaries.
    std::shared_ptr<ReportLimiter> reports;
    // Whom the connection's reports are limited as ("uid N", a TLS peer's address).
    std::string source;
    // The client's place in its uid's share, given back with the connection; or none.
    std::shared_ptr<UidShare> uidShare;
};

// Serves a client that the caller has admitted: handshake, then requests, on
// threads of the connection's own. Returns at once. What `admitted` holds is
// let go when the connection is gone. When the handshakes under way reach
// the server's maxPendingHandshakes, the oldest is dropped.
void ServeConnection(std::unique_ptr<Channel> channel, std::shared_ptr<const Registration> server,
                     AdmittedClient admitted);

// Registers the exit's shut-down of the connections served (again), so that
// it runs before what registered its own exit handling meanwhile: a
// listener whose connections use the TLS library calls it once the library
// is set up, whose clean-up at exit must find no connection's thread running.
void RegisterServingThreadsExit();

// Tells a client it is refused, with the reason, and lets the channel go.
void RefuseConnection(std::unique_ptr<Channel> channel, const std::string& reason);

// While it lives, the calling thread's calls give up at `at` when that
// comes before their connection's callDeadline (a watcher's requests, each
// of which has a deadline of its own).
class SoonerCallDeadline {
  public:
    explicit SoonerCallDeadline(std::chrono::steady_clock::time_point at);
    ~SoonerCallDeadline();
    SoonerCallDeadline(const SoonerCallDeadline&) = delete;
    SoonerCallDeadline& operator=(const SoonerCallDeadline&) = delete;
    // The sooner of `connection` and the calling thread's.
    static Deadline Of(Deadline connection);

  private:
    Deadline before_;
};

// Completes the handshake on a connected channel and returns the client side.
// ConnectFailed when the server refuses, does not answer in time, answers
// what is not a handshake, or has another protocol checksum.
std::shared_ptr<ConnectionHandler> OpenClientConnection(std::unique_ptr<Channel> channel,
                                                        const std::string& serverName,
                                                        const std::string& text,
                                                        const std::string& checksum,
                                                        const std::vector<std::string>& moduleNames,
                                                        const TransportOptions& options);

}  // namespace trevik::proglibs::ipc2::detail
