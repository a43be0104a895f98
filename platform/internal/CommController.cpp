// Linux stand-ins for the named kernel objects of a run (see
// doc/design/CommSystem.md): POSIX shared-memory objects for the name table,
// the stream table and the sync area; one lock file whose byte locks
// (open-file-description locks) say which modules and slot events live.
#include "platform/internal/CommController.h"

#include "platform/internal/CommFutex.h"
#include "platform/internal/CommTestHooks.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>


namespace Sorn_Sys::internal {
namespace {

constexpr const char* kInstanceMissing =
    "MappedMemory::MappedMemory() - Instance did not exist, but I am told not to call constructor.";
constexpr const char* kCouldNotCreate = "MappedMemory::MappedMemory() - Could not create file map.";
constexpr const char* kCouldNotMap = "MappedMemory::MappedMemory() - Could not map file map.";
constexpr const char* kAccessDenied =
    "MappedMemory::MappedMemory() - Access to the run's shared objects was denied: this account is not in the IPC "
    "group of the running system (SORN_IPC_GROUP).";
constexpr const char* kRefused =
    "MappedMemory::MappedMemory() - Refused a shared object not made by the server (owner, mode or size).";
constexpr const char* kLockFailed = "IPCController::IPCController() - System Event creation failed.";
constexpr const char* kServerModuleFailed = "ThisCommSystem::ThisCommSystem() - Failed to allocate the server module ID.";
constexpr const char* kBadNamespace = "IPCController::IPCController() - SORN_IPC_NAMESPACE must be 1 to 64 of A-Z a-z 0-9 _ - .";
constexpr const char* kBadGroup = "IPCController::IPCController() - SORN_IPC_GROUP names no group.";

constexpr const char* kGlobalPrefix = "Global\\";
constexpr const char* kNameMapping = "Global\\Sorn_IPC";
// Where shm_open keeps its objects; the run's proof socket lies beside them.
const std::string kShmFolder = "/dev/shm";
constexpr mode_t kObjectMode = 0660;
// Every object we did not just create is opened so that neither a link nor a
// FIFO or device placed under its name can steer or block us; the type check
// (IsTrusted) then refuses anything but a regular file before it is read.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
// A table-lock wait looks at the holder's liveness at least this often.
constexpr std::uint64_t kTableLockSliceMs = 20;

std::string ReadNamespace() {
    const char* env = std::getenv("SORN_IPC_NAMESPACE");
    std::string ns = env && *env ? env : "sorn";
    if (ns.size() > 64) throw kBadNamespace;
    for (char c : ns)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') throw kBadNamespace;
    return ns;
}

// The group that a server gives its objects: SORN_IPC_GROUP (name or number),
// by default the creator's group (nothing to change).
gid_t ReadGroup() {
    const char* env = std::getenv("SORN_IPC_GROUP");
    if (!env || !*env) return static_cast<gid_t>(-1);
    char* end = nullptr;
    unsigned long n = std::strtoul(env, &end, 10);
    if (end && *end == '\0') return static_cast<gid_t>(n);
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    if (getgrnam_r(env, &g, buf.data(), buf.size(), &found) != 0 || !found) throw kBadGroup;
    return found->gr_gid;
}

// A table text is used as an object name only when it has the form the server
// writes ("Global\" + 16 hex digits + letters/hex), so that shared memory can
// never steer us to another path.
bool IsRunName(const char* text) {
    const std::size_t n = strnlen(text, kNameEntrySize);
    if (n == kNameEntrySize || n < 7 + 16 + 1 || std::strncmp(text, kGlobalPrefix, 7) != 0) return false;
    for (std::size_t i = 7; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) && !std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

std::string PosixName(const std::string& ns, const char* windowsName) {
    const char* rest = std::strncmp(windowsName, kGlobalPrefix, 7) == 0 ? windowsName + 7 : windowsName;
    return "/" + ns + "." + rest;
}

// One more account whose objects clients trust: SORN_IPC_OWNER (name or
// number), for a server that runs under a service account of its own; by
// default none. A name that names no account trusts nobody more.
uid_t ReadTrustedOwner() {
    const char* env = std::getenv("SORN_IPC_OWNER");
    if (!env || !*env) return static_cast<uid_t>(-1);
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    if (end && *end == '\0') return static_cast<uid_t>(n);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(env, &pw, buf.data(), buf.size(), &found) != 0 || !found) return static_cast<uid_t>(-1);
    return found->pw_uid;
}

// Owner, mode and size of an object we did not make: it must belong to us,
// to root or to the trusted owner, be open to nobody outside its group, and
// have the format's size.
bool IsTrusted(int fd, long size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uid_t trusted = ReadTrustedOwner();
    if (st.st_uid != geteuid() && st.st_uid != 0 && (trusted == static_cast<uid_t>(-1) || st.st_uid != trusted))
        return false;
    if ((st.st_mode & 0007) != 0) return false;
    return size < 0 || st.st_size == size;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

int CreateObject(const std::string& name, long size, gid_t group) {
    shm_unlink(name.c_str());  // our names are new; an old object of the name is stale
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
    if (fd < 0) throw kCouldNotCreate;
    Fd holder(fd);
    if (fchmod(fd, kObjectMode) != 0) throw kCouldNotCreate;  // not narrowed by the umask
    if (group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), group) != 0) throw kCouldNotCreate;
    if (size > 0 && ftruncate(fd, size) != 0) throw kCouldNotCreate;
    return holder.Release();
}

int OpenObject(const std::string& name, long size, int flags = O_RDWR) {
    int fd = shm_open(name.c_str(), flags | kOpenFlags, 0);
    if (fd < 0) throw errno == EACCES || errno == EPERM ? kAccessDenied : kInstanceMissing;
    Fd holder(fd);
    if (!IsTrusted(fd, size)) throw kRefused;
    return holder.Release();
}

void* MapObject(int fd, std::size_t size, int prot = PROT_READ | PROT_WRITE) {
    void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw kCouldNotMap;
    return p;
}

std::uint64_t RandomRunValue() {
    std::uint64_t q = 0;
    if (getrandom(&q, sizeof q, 0) == static_cast<ssize_t>(sizeof q) && q != 0) return q;
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(std::time(nullptr));
}

void BuildNameTable(NameTable& t, std::uint64_t q) {
    std::memset(&t, 0, sizeof t);
    const unsigned long long v = q;
    std::snprintf(t.entry[kNameStreamTable], kNameEntrySize, "Global\\%16.16llXT", v);
    std::snprintf(t.entry[kNameTableLock], kNameEntrySize, "Global\\%16.16llXL", v);
    std::snprintf(t.entry[kNameModuleTemplate], kNameEntrySize, "Global\\%16.16llXM", v);
    std::snprintf(t.entry[kNameAsc], kNameEntrySize, "Global\\%16.16llXASC", v);
    for (unsigned s = 0; s < kCommSlots; ++s) {
        std::snprintf(t.entry[kNameFirstSlotEvent + 2 * s], kNameEntrySize, "Global\\%16.16llXR%4.4hX", v,
                      static_cast<unsigned short>(s));
        std::snprintf(t.entry[kNameFirstSlotEvent + 2 * s + 1], kNameEntrySize, "Global\\%16.16llXW%4.4hX", v,
                      static_cast<unsigned short>(s));
    }
}

bool OfdLock(int fd, long byte, short type, int cmd) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, cmd, &fl) == 0;
}

bool OfdIsLocked(int probe, long byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(probe, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// What a server's clean stop removes; kept outside the controller so that the
// exit handler never touches a controller other threads may still use.
struct RunObjects {
    std::mutex mutex;
    bool armed = false;
    pid_t pid = 0;
    char streamTableEntry[kNameEntrySize] = {};
    std::vector<std::string> names;  // the run's objects
    std::string nameMap;
};
RunObjects& OwnRun() {
    static RunObjects* run = new RunObjects;  // lives until the process ends
    return *run;
}

void UnlinkRun() {
    RunObjects& run = OwnRun();
    std::lock_guard<std::mutex> lock(run.mutex);
    if (!run.armed || run.pid != getpid()) return;  // a forked child never removes its parent's run
    run.armed = false;
    for (const std::string& n : run.names) shm_unlink(n.c_str());
    // The name table goes only while it still names our run.
    int fd = shm_open(run.nameMap.c_str(), O_RDONLY | kOpenFlags, 0);
    if (fd < 0) return;
    Fd holder(fd);
    if (!IsTrusted(fd, sizeof(NameTable))) return;
    void* p = mmap(nullptr, sizeof(NameTable), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    const bool ours = std::strncmp(static_cast<const NameTable*>(p)->entry[kNameStreamTable], run.streamTableEntry,
                                   kNameEntrySize) == 0;
    munmap(p, sizeof(NameTable));
    if (ours) shm_unlink(run.nameMap.c_str());
}

std::atomic<IPCController*> g_controller{nullptr};
std::mutex& CreateMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

}  // namespace

IPCController& IPCController::Get(bool server) {
    if (IPCController* c = g_controller.load(std::memory_order_acquire)) return *c;
    std::lock_guard<std::mutex> lock(CreateMutex());
    if (IPCController* c = g_controller.load(std::memory_order_acquire)) return *c;
    auto* c = new IPCController(server);
    g_controller.store(c, std::memory_order_release);
    static bool forkHandlers = [] {
        pthread_atfork(&IPCController::AtForkPrepare, &IPCController::AtForkParent, &IPCController::AtForkChild);
        return true;
    }();
    (void)forkHandlers;
    return *c;
}

IPCController* IPCController::Existing() { return g_controller.load(std::memory_order_acquire); }

IPCController::IPCController(bool server) : m_server(server), m_namespace(ReadNamespace()), m_pid(getpid()) {
    m_nameMapName = PosixName(m_namespace, kNameMapping);
    try {
        if (server) OpenAsServer();
        else OpenAsClient();
        if (m_probeFd < 0) m_probeFd = OpenObject(m_lockFileName, -1);
        m_holdFd = OpenObject(m_lockFileName, -1);
        // Objects of a run whose server has gone (killed, so nothing removed
        // them) pass every check; binding to them would keep this process
        // from the next run for good. Such a run does not exist.
        if (!server && !IsModuleLive(ThisCommSystem::kServerModule)) throw kInstanceMissing;
    } catch (...) {
        StopProofs();
        Unmap();
        throw;
    }
}

IPCController::~IPCController() {
    StopProofs();
    Unmap();
}

void IPCController::Unmap() {
    ThreadMarks::Unmapped();  // no thread writes a cpu mark through an old address
    if (m_table) munmap(m_table, sizeof(StreamTable));
    if (m_sync) munmap(m_sync, sizeof(SyncArea));
    if (m_nameMap) munmap(m_nameMap, sizeof(NameTable));
    if (m_holdFd >= 0) close(m_holdFd);
    if (m_probeFd >= 0) close(m_probeFd);
    m_table = nullptr;
    m_sync = nullptr;
    m_nameMap = nullptr;
    m_holdFd = m_probeFd = -1;
}

void IPCController::OpenAsServer() {
    const gid_t group = ReadGroup();
    // Remove the previous run of this namespace: its objects would otherwise
    // stay in shared memory for ever.
    if (int old = shm_open(m_nameMapName.c_str(), O_RDONLY | kOpenFlags, 0); old >= 0) {
        Fd holder(old);
        if (IsTrusted(old, sizeof(NameTable))) {
            void* p = mmap(nullptr, sizeof(NameTable), PROT_READ, MAP_SHARED, old, 0);
            if (p != MAP_FAILED) {
                const auto* t = static_cast<const NameTable*>(p);
                for (unsigned e : {kNameStreamTable, kNameTableLock, kNameModuleTemplate, kNameAsc})
                    if (IsRunName(t->entry[e])) shm_unlink(PosixName(m_namespace, t->entry[e]).c_str());
                munmap(p, sizeof(NameTable));
            }
        }
        shm_unlink(m_nameMapName.c_str());
    }

    BuildNameTable(m_names, RandomRunValue());
    m_tableName = PosixName(m_namespace, m_names.entry[kNameStreamTable]);
    m_syncName = PosixName(m_namespace, m_names.entry[kNameTableLock]);
    m_lockFileName = PosixName(m_namespace, m_names.entry[kNameModuleTemplate]);
    const std::string proofName = PosixName(m_namespace, m_names.entry[kNameAsc]);
    m_proofPath = kShmFolder + proofName;
    m_ownerUid = geteuid();

    RunObjects& run = OwnRun();
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.armed = true;
        run.pid = getpid();
        std::memcpy(run.streamTableEntry, m_names.entry[kNameStreamTable], kNameEntrySize);
        run.names = {m_tableName, m_syncName, m_lockFileName, proofName};
        run.nameMap = m_nameMapName;
        static bool atExit = [] { return std::atexit(&UnlinkRun) == 0; }();
        (void)atExit;
    }
    try {
        {
            Fd fd(CreateObject(m_tableName, sizeof(StreamTable), group));
            m_table = static_cast<StreamTable*>(MapObject(fd.fd, sizeof(StreamTable)));
        }
        {
            Fd fd(CreateObject(m_lockFileName, 0, group));
        }
        m_probeFd = OpenObject(m_lockFileName, -1);  // before the proof thread, which uses it
        {
            int raw = -1;
            try {
                raw = CreateObject(m_syncName, sizeof(SyncArea), group);
            } catch (const char*) {
                throw kLockFailed;
            }
            Fd fd(raw);
            m_sync = static_cast<SyncArea*>(MapObject(fd.fd, sizeof(SyncArea)));
            m_sync->tableLock = 0;  // free (the object is new and zero-filled)
            m_sync->version = kSyncVersion;
            std::atomic_ref<std::uint32_t>(m_sync->magic).store(kSyncMagic, std::memory_order_release);
        }
        StartProofs(group);
        // Published last, so that a client that finds the names finds the objects.
        Fd fd(CreateObject(m_nameMapName, sizeof(NameTable), group));
        m_nameMap = MapObject(fd.fd, sizeof(NameTable));
        std::memcpy(m_nameMap, &m_names, sizeof(NameTable));
    } catch (...) {
        UnlinkRun();
        throw;
    }
}

void IPCController::OpenAsClient() {
    {
        Fd fd(OpenObject(m_nameMapName, sizeof(NameTable), O_RDONLY));
        void* p = MapObject(fd.fd, sizeof(NameTable), PROT_READ);
        std::memcpy(&m_names, p, sizeof(NameTable));
        munmap(p, sizeof(NameTable));
    }
    for (unsigned e : {kNameStreamTable, kNameTableLock, kNameModuleTemplate})
        if (!IsRunName(m_names.entry[e])) throw kInstanceMissing;  // a server still filling it, or garbage
    m_tableName = PosixName(m_namespace, m_names.entry[kNameStreamTable]);
    m_syncName = PosixName(m_namespace, m_names.entry[kNameTableLock]);
    m_lockFileName = PosixName(m_namespace, m_names.entry[kNameModuleTemplate]);
    // The proofs go to the run's socket (a name the server made, see IsRunName).
    if (IsRunName(m_names.entry[kNameAsc])) m_proofPath = kShmFolder + PosixName(m_namespace, m_names.entry[kNameAsc]);
    {
        Fd fd(OpenObject(m_tableName, sizeof(StreamTable)));
        struct stat st {};
        if (fstat(fd.fd, &st) != 0) throw kRefused;
        m_ownerUid = st.st_uid;
        m_table = static_cast<StreamTable*>(MapObject(fd.fd, sizeof(StreamTable)));
    }
    {
        Fd fd(OpenObject(m_syncName, sizeof(SyncArea)));
        m_sync = static_cast<SyncArea*>(MapObject(fd.fd, sizeof(SyncArea)));
        if (std::atomic_ref<std::uint32_t>(m_sync->magic).load(std::memory_order_acquire) != kSyncMagic ||
            m_sync->version != kSyncVersion)
            throw kLockFailed;
    }
}

void IPCController::UnlinkOwnRun() {
    if (m_server) UnlinkRun();
}

void IPCController::ResetForTest() {
    std::lock_guard<std::mutex> lock(CreateMutex());
    IPCController* c = g_controller.exchange(nullptr, std::memory_order_acq_rel);
    if (!c) return;
    c->UnlinkOwnRun();
    delete c;
}

// ---- table lock ----

// The lock-owner id of this process (0 when none can be had): a byte of the
// lock file that this process holds, as a module, from its first use of the
// table lock on.
std::uint16_t IPCController::LockOwner() {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    return LockOwnerLocked();
}

std::uint16_t IPCController::LockOwnerLocked() {
    if (m_lockOwner != 0) return m_lockOwner;
    const int fd = HoldFd();
    std::uint16_t id = static_cast<std::uint16_t>(static_cast<unsigned>(getpid()) % 65535u);
    for (unsigned tries = 0; tries < 65535; ++tries) {
        if (++id == 0) id = 1;
        if (OfdLock(fd, kLockOwnerBase + id, F_WRLCK, F_OFD_SETLK)) {
            m_lockOwner = id;
            return id;
        }
    }
    return 0;
}

bool IPCController::LockTable(std::uint32_t ms) {
    // Threads of this process take turns first, so that the word naming us
    // while none of our threads holds it can only be corrupt.
    if (ms == Deadline::kNever) {
        if (pthread_mutex_lock(&m_tableMutex) != 0) return false;
    } else if (pthread_mutex_trylock(&m_tableMutex) != 0) {
        // A jump of the wall clock only stretches or shortens this one wait.
        const timespec abs = ClockAfter(CLOCK_REALTIME, ms);
        if (pthread_mutex_timedlock(&m_tableMutex, &abs) != 0) return false;
    }
    const std::uint64_t until = ms == Deadline::kNever ? UINT64_MAX : MonotonicNs() + std::uint64_t{ms} * 1000000ull;
    const std::uint16_t me = LockOwner();
    if (me != 0) {
        std::atomic_ref<std::uint32_t> word(m_sync->tableLock);
        for (;;) {
            std::uint32_t v = 0;
            if (word.compare_exchange_strong(v, me, std::memory_order_acquire)) return true;
            const std::uint16_t owner = static_cast<std::uint16_t>(v & kTableLockOwnerMask);
            if (owner == 0 || owner == me || !OfdIsLocked(m_probeFd, kLockOwnerBase + owner)) {
                // The holder is gone (or the word names nobody who could hold
                // it): take it over and mend what a change cut short left.
                if (!word.compare_exchange_strong(v, me | (v & kTableLockWaiters), std::memory_order_acquire))
                    continue;
                RepairAfterDeadOwner();
                return true;
            }
            const std::uint64_t now = MonotonicNs();
            if (now >= until) break;
            if (!(v & kTableLockWaiters) &&
                !word.compare_exchange_strong(v, v | kTableLockWaiters, std::memory_order_relaxed))
                continue;
            // Slices, so that a holder that dies (no wake comes) is seen.
            const std::uint64_t left = (until - now) / 1000000ull + 1;
            FutexWait(&m_sync->tableLock, v | kTableLockWaiters,
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kTableLockSliceMs)), true);
        }
    }
    pthread_mutex_unlock(&m_tableMutex);
    return false;
}

void IPCController::UnlockTable() {
    const std::uint32_t old = std::atomic_ref<std::uint32_t>(m_sync->tableLock).exchange(0, std::memory_order_release);
    if (old & kTableLockWaiters) FutexWake(&m_sync->tableLock, true);
    pthread_mutex_unlock(&m_tableMutex);
}

// A process died inside a change of side states. What it left half done is
// either a well-formed state that SanityTick sweeps (a claimed slot whose
// writer module is gone) or a state outside the known ones: make those
// cancelled, so that the slot ends and is freed.
void IPCController::RepairAfterDeadOwner() {
    for (unsigned s = 1; s < kCommSlots; ++s) {
        StreamRecord& r = m_table->record[s];
        for (std::uint8_t* side : {&r.readerState, &r.writerState}) {
            std::atomic_ref<std::uint8_t> a(*side);
            if (a.load(std::memory_order_acquire) > 4) a.store(4, std::memory_order_release);
        }
    }
}

// ---- modules ----

int IPCController::HoldFd() {
    if (m_holdFd < 0) m_holdFd = OpenObject(m_lockFileName, -1);
    return m_holdFd;
}

std::uint16_t IPCController::CreateModule() {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const int fd = HoldFd();
    std::atomic_ref<std::uint16_t> last(m_table->lastModule);
    std::uint16_t id = last.load(std::memory_order_relaxed);
    for (unsigned tries = 0; tries < 65535; ++tries) {
        ++id;
        if (id < 2) continue;  // 0 is no module, 1 is the server's
        if (m_modules.test(id)) continue;  // our own description never conflicts with itself
        if (!OfdLock(fd, id, F_WRLCK, F_OFD_SETLK)) continue;
        m_modules.set(id);
        last.store(id, std::memory_order_relaxed);
        std::atomic_ref<std::uint16_t>(ModuleOwner(id)).store(LockOwnerLocked(), std::memory_order_release);
        return id;
    }
    return 0;
}

bool IPCController::ClaimServerModule() {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    if (m_modules.test(1)) return true;
    if (!OfdLock(HoldFd(), 1, F_WRLCK, F_OFD_SETLK)) return false;
    m_modules.set(1);
    std::atomic_ref<std::uint16_t>(ModuleOwner(1)).store(LockOwnerLocked(), std::memory_order_release);
    return true;
}

void IPCController::ReleaseModule(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    if (!m_modules.test(id)) return;
    m_modules.reset(id);
    if (m_holdFd >= 0) OfdLock(m_holdFd, id, F_UNLCK, F_OFD_SETLK);
}

bool IPCController::HoldsModule(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    return id != 0 && m_modules.test(id);
}

bool IPCController::IsModuleLive(std::uint16_t id) const { return id != 0 && OfdIsLocked(m_probeFd, id); }

// ---- slot events ----

bool IPCController::HoldsEvent(unsigned slot, CommSide side) const {
    return slot < kCommSlots && m_events[slot][static_cast<unsigned>(side)].load(std::memory_order_acquire);
}

bool IPCController::CreateEvent(unsigned slot, CommSide side) {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const unsigned i = static_cast<unsigned>(side);
    if (m_events[slot][i].load(std::memory_order_relaxed)) return false;  // not a new one
    if (!OfdLock(HoldFd(), SlotEventLockByte(slot, i), F_WRLCK, F_OFD_SETLK)) return false;
    SharedEventWord(*EventWord(slot, side)).ClearStale();
    ThreadMarks::Clear(CpuWord(slot, side));
    m_events[slot][i].store(true, std::memory_order_release);
    return true;
}

void IPCController::CloseEvent(unsigned slot, CommSide side) {
    if (DropEvent(slot, side)) SetEvent(slot, side);
}

bool IPCController::DropEvent(unsigned slot, CommSide side) {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const unsigned i = static_cast<unsigned>(side);
    if (!m_events[slot][i].load(std::memory_order_relaxed)) return false;
    m_events[slot][i].store(false, std::memory_order_release);
    if (m_holdFd >= 0) OfdLock(m_holdFd, SlotEventLockByte(slot, i), F_UNLCK, F_OFD_SETLK);
    return true;
}

bool IPCController::EventExists(unsigned slot, CommSide side) const {
    if (slot >= kCommSlots) return false;
    return HoldsEvent(slot, side) || OfdIsLocked(m_probeFd, SlotEventLockByte(slot, static_cast<unsigned>(side)));
}

// The side that sleeps on this word is the other one: once woken it runs
// again, so its mark loses the asleep bit (its peer may spin for it).
void IPCController::SetEvent(unsigned slot, CommSide side) {
    if (SharedEventWord(*EventWord(slot, side)).Set())
        ThreadMarks::Woken(CpuWord(slot, side == CommSide::Reader ? CommSide::Writer : CommSide::Reader));
}

void IPCController::SetEventIfSleeping(unsigned slot, CommSide side) {
    if (SharedEventWord(*EventWord(slot, side)).SetIfSleeping())
        ThreadMarks::Woken(CpuWord(slot, side == CommSide::Reader ? CommSide::Writer : CommSide::Reader));
}

bool IPCController::WaitEvent(unsigned slot, CommSide side, Deadline& deadline) {
    return SharedEventWord(*EventWord(slot, side)).Wait(deadline, &CpuWord(slot, side));
}

// Bit 0 of a bell says that a waiter sleeps on it: ringing a bell nobody
// sleeps on costs no system call. A waiter that sets the bit after our add
// fails its compare (the count moved) and looks again; one that set it
// before is woken.
void IPCController::RingBell(std::uint16_t module) {
    std::atomic_ref<std::uint32_t> bell(m_sync->bell[module]);
    if (bell.fetch_add(2, std::memory_order_seq_cst) & 1) {
        bell.fetch_and(~1u, std::memory_order_seq_cst);
        FutexWake(&m_sync->bell[module], true);
    }
}

// ---- fork ----
// A child made by fork shares our lock file descriptions, and with them the
// locks that keep our modules and events alive. It closes its copies (never
// unlocking: that would end them for us too) and holds nothing.

void IPCController::AtForkPrepare() {
    if (IPCController* c = Existing()) c->m_heldMutex.lock();
}

void IPCController::AtForkParent() {
    if (IPCController* c = Existing()) c->m_heldMutex.unlock();
}

void IPCController::AtForkChild() {
    if (IPCController* c = Existing()) {
        c->AfterForkInChild();
        c->m_heldMutex.unlock();
    }
}

void IPCController::AfterForkInChild() {
    if (m_holdFd >= 0) close(m_holdFd);
    m_holdFd = -1;
    m_lockOwner = 0;
    // Another thread may have held our turn at the table lock as we forked.
    m_tableMutex = PTHREAD_MUTEX_INITIALIZER;
    ForgetProofsInChild();
    m_modules.reset();
    for (auto& slot : m_events)
        for (auto& e : slot) e.store(false, std::memory_order_relaxed);
    m_pid = getpid();
}

// ---- test hooks ----

void CommResetProcessForTest() { IPCController::ResetForTest(); }

StreamTable* CommStreamTableForTest() { return &IPCController::Get(false).Table(); }

SyncArea* CommSyncAreaForTest() { return &IPCController::Get(false).Sync(); }

std::string CommNameEntryForTest(unsigned index) {
    if (index >= kNameEntries) return {};
    const NameTable& t = IPCController::Get(false).Names();
    return std::string(t.entry[index], strnlen(t.entry[index], kNameEntrySize));
}

bool CommHoldTableLockForTest() { return IPCController::Get(false).LockTable(Deadline::kNever); }

unsigned CommLockOwnerForTest() { return IPCController::Get(false).LockOwner(); }

}  // namespace Sorn_Sys::internal
