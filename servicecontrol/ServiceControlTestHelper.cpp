// A service for the service-control tests: writes what it was given (its
// arguments, environment, open descriptors, process group, blocked signals)
// to the file named by its first argument, then waits for SIGTERM. With
// "ignore-term" as second argument it ignores SIGTERM; with "exit-3" it ends
// at once with exit status 3; with "ids" it also writes its account and
// groups.
//
// As "manage <service folder> <run folder> <name>" it is instead a process
// that holds a service manager: it starts the service, prints "started" and
// waits to be killed.
#include "servicecontrol/LocalServiceManager.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int Manage(int argc, char** argv) {
    if (argc < 5) return 2;
    ServiceControl::LocalServiceManager::Settings settings;
    settings.serviceDirectory = argv[2];
    settings.runDirectory = argv[3];
    ServiceControl::LocalServiceManager manager(settings);
    std::unique_ptr<ServiceControl::Service> s;
    if (manager.Open(argv[4], s) != 0 || s->Start() != 0) return 3;
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "manage") == 0) return Manage(argc, argv);
    bool ignore = argc > 2 && std::strcmp(argv[2], "ignore-term") == 0;
    bool exitAtOnce = argc > 2 && std::strcmp(argv[2], "exit-3") == 0;
    bool ids = argc > 2 && std::strcmp(argv[2], "ids") == 0;
    if (ignore) signal(SIGTERM, SIG_IGN);
    std::string tmp = std::string(argv[1]) + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env %s\n", *e);
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* de = readdir(d)) {
            if (de->d_name[0] == '.') continue;
            int fd = std::atoi(de->d_name);
            if (fd != own && fd != fileno(f)) std::fprintf(f, "fd %d\n", fd);
        }
        closedir(d);
    }
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::fprintf(f, "pgid-is-pid %d\n", getpgid(0) == getpid());
    std::fprintf(f, "term-blocked %d\n", sigismember(&blocked, SIGTERM));
    if (ids) {
        std::fprintf(f, "uid %u gid %u\n", static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
        gid_t groups[256];
        const int count = getgroups(256, groups);
        for (int i = 0; i < count; ++i) std::fprintf(f, "group %u\n", static_cast<unsigned>(groups[i]));
    }
    std::fclose(f);
    std::rename(tmp.c_str(), argv[1]);
    if (exitAtOnce) return 3;
    for (;;) pause();
}
