// Stand-in for the parts of libproc the macOS files use (syntax checks only).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROC_PIDLISTFDS 1
#define PROC_PIDFDVNODEPATHINFO 2
#define PROX_FDTYPE_VNODE 1
#define PROC_PIDPATHINFO_MAXSIZE 4096

struct proc_fdinfo {
  int32_t proc_fd;
  uint32_t proc_fdtype;
};

struct vnode_info_path {
  // vip_path is a fixed 1024-byte buffer holding a NUL-terminated path.
  char vip_path[1024];
};

struct vnode_fdinfowithpath {
  struct vnode_info_path pvip;
};

// This byte count is the buffersize passed to proc_pidfdinfo with the PROC_PIDFDVNODEPATHINFO
// flavour.
#define PROC_PIDFDVNODEPATHINFO_SIZE ((int)sizeof(struct vnode_fdinfowithpath))

// Each call fills the caller's buffer, whose size in bytes is the last argument.
int proc_listallpids(void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);

#ifdef __cplusplus
}
#endif
