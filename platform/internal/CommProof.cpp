// Kernel-checked proofs that a process holds a stream's writer and its writer
// module (doc/design/CommSystem.md, "Proof"). Shared memory is open to every
// member of the IPC group, so nothing in it says who wrote a stream; the
// kernel does: the lock bytes of a module and of a slot's writer event are
// held by one open file description of the lock file, and a process can pass
// that description over a Unix socket, whose peer credentials the kernel
// fills in. The server checks both and records the proof for that one stream.
#include "platform/internal/CommController.h"

#include "platform/internal/CommTestHooks.h"

#include "platform/Clock.h"
#include "platform/internal/CommFutex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Sorn_Sys::internal {
namespace {

constexpr std::uint32_t kProofMagic = 0x666F7250;  // "Prof"
constexpr std::size_t kProofSize = 16;
constexpr int kProofPollMs = 100;        // the serving thread looks at its stop flag this often
constexpr int kProofReadMs = 50;         // a connection that sends nothing in time is dropped
constexpr std::uint64_t kProofValidMs = 2000;  // a proof not used by then is forgotten
constexpr unsigned kMaxPassedFds = 4;
constexpr std::size_t kMaxPending = 32;
constexpr mode_t kProofSocketMode = 0600;

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WaitFd(int fd, short events, std::uint32_t ms) {
    pollfd p{fd, events, 0};
    const int timeout = ms == Deadline::kNever ? -1 : static_cast<int>(ms);
    for (;;) {
        const int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events);
    }
}

// A one-buffer message with room for descriptors.
msghdr Message(iovec& iov, char* control, std::size_t controlSize) {
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = controlSize;
    return msg;
}

struct Sock {
    int fd = -1;
    explicit Sock(int f) : fd(f) {}
    ~Sock() {
        if (fd >= 0) close(fd);
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
};

}  // namespace

// ---- server ----

void IPCController::StartProofs(gid_t group) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw "IPCController::IPCController() - Proof socket creation failed.";
    Sock holder(fd);
    sockaddr_un addr;
    if (!FillAddress(m_proofPath, addr)) throw "IPCController::IPCController() - Proof socket creation failed.";
    unlink(m_proofPath.c_str());  // a stale one of the name; ours are new
    // bind refuses a path that exists (a file or link someone placed there
    // after the unlink), so the socket is ours; the sticky shared-memory
    // folder keeps others from replacing it. Only the server's own account
    // and root may prove, so only they may connect: the kernel turns every
    // other member of the group away, and no flood of theirs can fill the
    // queue. Set before bind, the mode is the new file's from the start.
    (void)group;
    if (fchmod(fd, kProofSocketMode) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(m_proofPath.c_str(), kProofSocketMode) != 0 || listen(fd, 64) != 0)
        throw "IPCController::IPCController() - Proof socket creation failed.";
    m_proofListen = fd;
    holder.fd = -1;
    m_proofStop.store(false);
    auto body = [](void* self) -> void* {
        static_cast<IPCController*>(self)->ProofLoop();
        return nullptr;
    };
    if (pthread_create(&m_proofThread, nullptr, body, this) != 0)
        throw "IPCController::IPCController() - Proof thread creation failed.";
    m_proofRunning = true;
}

void IPCController::StopProofs() {
    m_proofStop.store(true);
    if (m_proofRunning) pthread_join(m_proofThread, nullptr);
    m_proofRunning = false;
    if (m_proofListen >= 0) close(m_proofListen);
    m_proofListen = -1;
}

void IPCController::ForgetProofsInChild() {
    m_proofRunning = false;  // the thread stayed with the parent
    if (m_proofListen >= 0) close(m_proofListen);
    m_proofListen = -1;
}

// Serves the connections of the proof socket. Each is read as soon as it is
// accepted (an honest prover sends its message right after connecting); one
// whose message has not come yet waits beside up to kMaxPending others, each
// for kProofReadMs at most, so that connections that say nothing cannot hold
// up an honest proof; when more come, the oldest waiting one is dropped.
void IPCController::ProofLoop() {
    struct Pending {
        int fd;
        std::uint64_t until;
    };
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    while (!m_proofStop.load()) {
        fds.assign(1, pollfd{m_proofListen, POLLIN, 0});
        for (const Pending& p : pending) fds.push_back(pollfd{p.fd, POLLIN, 0});
        const int timeout = pending.empty() ? kProofPollMs : std::min(kProofPollMs, kProofReadMs);
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) continue;
        const std::uint64_t now = MonotonicNs();
        for (std::size_t i = pending.size(); i-- > 0;) {
            const short ev = fds[i + 1].revents;
            if (!(ev & (POLLIN | POLLHUP | POLLERR)) && now < pending[i].until) continue;
            if (ev & POLLIN) ServeProof(pending[i].fd);
            close(pending[i].fd);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (!(fds[0].revents & POLLIN)) continue;
        for (;;) {
            const int conn = accept4(m_proofListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) break;
            pollfd ready{conn, POLLIN, 0};
            if (poll(&ready, 1, 0) > 0) {
                if (ready.revents & POLLIN) ServeProof(conn);
                close(conn);  // served, or gone before it said anything
                continue;
            }
            if (pending.size() >= kMaxPending) {
                close(pending.front().fd);
                pending.erase(pending.begin());
            }
            pending.push_back(Pending{conn, now + std::uint64_t{kProofReadMs} * 1000000ull});
        }
    }
    for (const Pending& p : pending) close(p.fd);
}

// True when the description `fd` holds the lock on `byte`: some description
// holds it (the probe sees it), and `fd`'s does not conflict with it.
bool IPCController::DescriptionHolds(int fd, long byte) const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    return fcntl(m_probeFd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void IPCController::ServeProof(int conn) {
    std::uint8_t reply = 1;  // refused
    int passed[kMaxPassedFds];
    unsigned nPassed = 0;
    {
        std::uint8_t buf[kProofSize] = {};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
        iovec iov{buf, sizeof buf};
        msghdr msg = Message(iov, control, sizeof control);
        const ssize_t n = recvmsg(conn, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count && nPassed < kMaxPassedFds; ++i)
                std::memcpy(&passed[nPassed++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        }
        ucred cred{};
        socklen_t credLen = sizeof cred;
        const bool whole = n == static_cast<ssize_t>(kProofSize) && !(msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) &&
                           GetU32(buf) == kProofMagic && nPassed == 1;
        const bool account = getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 &&
                             ProofAccountAllowed(cred.uid, geteuid());
        const std::uint16_t slot = GetU16(buf + 4);
        const std::uint16_t module = GetU16(buf + 6);
        const std::uint32_t sequence = GetU32(buf + 8);
        const std::uint8_t role = buf[12];
        if (whole && account && slot >= 1 && slot < kCommSlots && module >= 2 && sequence != 0) {
            // The passed description must be of this run's lock file, and
            // hold both the module and the writer event of the slot, whose
            // record names that module as its writer for this stream.
            struct stat mine {}, theirs {};
            StreamRecord& r = m_table->record[slot];
            if (fstat(m_probeFd, &mine) == 0 && fstat(passed[0], &theirs) == 0 && mine.st_dev == theirs.st_dev &&
                mine.st_ino == theirs.st_ino &&
                std::atomic_ref<std::uint32_t>(r.sequence).load(std::memory_order_acquire) == sequence &&
                std::atomic_ref<std::uint16_t>(r.writer).load(std::memory_order_acquire) == module &&
                DescriptionHolds(passed[0], module) &&
                DescriptionHolds(passed[0], SlotEventLockByte(slot, static_cast<unsigned>(CommSide::Writer)))) {
                std::lock_guard<std::mutex> lock(m_proofMutex);
                m_tickets[slot] = ProofTicket{sequence, module, role, Sorn_Sys::TimeInMilliseconds()};
                reply = 0;
            }
        }
    }
    for (unsigned i = 0; i < nPassed; ++i) close(passed[i]);  // never kept: it holds the peer's modules
    send(conn, &reply, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool IPCController::TakeStreamProof(std::uint16_t slot, std::uint32_t sequence, std::uint16_t& module,
                                    std::uint8_t& role) {
    module = 0;
    role = 0;
    if (slot < 1 || slot >= kCommSlots || sequence == 0) return false;
    std::lock_guard<std::mutex> lock(m_proofMutex);
    ProofTicket& t = m_tickets[slot];
    const std::uint64_t now = Sorn_Sys::TimeInMilliseconds();
    const bool fresh = t.sequence == sequence && now >= t.atMs && now - t.atMs <= kProofValidMs;
    if (fresh) {
        module = t.module;
        role = t.role;
    }
    if (fresh || t.sequence != sequence) t = ProofTicket{};  // a newer stream of the slot ends an older proof
    return fresh;
}

// ---- client ----

StatusCode IPCController::ProveStreamWriter(std::uint16_t slot, std::uint8_t role, std::uint32_t ms) {
    if (slot < 1 || slot >= kCommSlots) return StatusCode::InvalidParameters;
    StreamRecord& r = m_table->record[slot];
    const std::uint32_t sequence = std::atomic_ref<std::uint32_t>(r.sequence).load(std::memory_order_acquire);
    const std::uint16_t module = std::atomic_ref<std::uint16_t>(r.writer).load(std::memory_order_acquire);
    if (!HoldsEvent(slot, CommSide::Writer) || !HoldsModule(module)) return StatusCode::NotConnected;
    return SendProof(slot, module, sequence, role, ms);
}

StatusCode IPCController::SendProof(std::uint16_t slot, std::uint16_t module, std::uint32_t sequence,
                                    std::uint8_t role, std::uint32_t ms) {
    sockaddr_un addr;
    if (!FillAddress(m_proofPath, addr)) return StatusCode::NotConnected;
    Deadline deadline(ms);
    Sock sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd < 0) return StatusCode::InternalError;
    while (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        // The socket is open to the server's account and root only: the
        // kernel refused us as any other account.
        if (errno == EACCES) return StatusCode::NotAvailable;
        if (errno != EAGAIN) return StatusCode::NotConnected;  // no server's socket
        if (deadline.Passed()) return StatusCode::TimeOut;    // its queue is full
        usleep(1000);
    }
    // Our module's description goes only to the account that made the run.
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.uid != m_ownerUid)
        return StatusCode::NotConnected;
    int hold = -1;
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        if (m_holdFd >= 0) hold = fcntl(m_holdFd, F_DUPFD_CLOEXEC, 0);
    }
    if (hold < 0) return StatusCode::NotConnected;
    Sock holdCopy(hold);
    std::uint8_t buf[kProofSize] = {};
    PutU32(buf, kProofMagic);
    PutU16(buf + 4, slot);
    PutU16(buf + 6, module);
    PutU32(buf + 8, sequence);
    buf[12] = role;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{buf, sizeof buf};
    msghdr msg = Message(iov, control, sizeof control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &hold, sizeof(int));
    if (sendmsg(sock.fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(kProofSize)) return StatusCode::NotConnected;
    const std::uint32_t left = deadline.Remaining();
    if (left == 0 || !WaitFd(sock.fd, POLLIN, left)) return StatusCode::TimeOut;
    std::uint8_t reply = 1;
    if (recv(sock.fd, &reply, 1, MSG_DONTWAIT) != 1) return StatusCode::NotConnected;
    return reply == 0 ? StatusCode::Ok : StatusCode::NotAvailable;
}

int CommSendProofForTest(std::uint16_t slot, std::uint16_t module, std::uint32_t sequence, std::uint8_t role) {
    return IPCController::Get(false).SendProof(slot, module, sequence, role, 5000).GetCode();
}

}  // namespace Sorn_Sys::internal
