#include "MountWatcher.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

bool MountWatcher::start(const std::string &mountPoint)
{
    // Readable once every thread of this process has ended, by then with
    // every descriptor closed: the mount's connection is gone, and a look
    // at a mount left behind meets ENOTCONN, never a request still pending.
    // (Through syscall: glibc 2.36 declares pidfd_open without C linkage.)
    const int server = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (server < 0)
        return false;
    const pid_t watcher = ::fork();
    if (watcher != 0) {
        ::close(server);
        return watcher > 0;
    }
    // Out of the server's session and process group, so that what ends
    // them (a terminal's hang-up, a signal to the group) leaves it; with
    // nothing else open, so that it holds no log or device open.
    ::setsid();
    const int watched = ::fcntl(server, F_DUPFD_CLOEXEC, 3);
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(nothing, fd);
    ::close_range(3, unsigned(watched) - 1, 0);
    ::close_range(unsigned(watched) + 1, ~0U, 0);
    pollfd ended{watched, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    if (::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) < 0 && errno == ENOTCONN)
        ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", "--", mountPoint.c_str(), static_cast<char *>(nullptr));
    ::_exit(0);
}
