// SPDX-License-Identifier: MIT
// seccomp_deny WHAT PROGRAM [ARGS...]: runs PROGRAM with a seccomp filter
// that refuses one thing, as a unit's or a container's filter would, so a
// test can see what the relay does without it:
//   netlink  netlink sockets (EACCES), as RestrictAddressFamilies= does
//   bpf      the bpf() system call (EPERM), as systemd-nspawn's default does
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "netlink") != 0 && std::strcmp(argv[1], "bpf") != 0)) {
    std::fprintf(stderr, "usage: seccomp_deny netlink|bpf PROGRAM [ARGS...]\n");
    return 2;
  }
  sock_filter netlink[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_filter bpf[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bpf, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  bool is_bpf = std::strcmp(argv[1], "bpf") == 0;
  sock_fprog prog{};
  prog.filter = is_bpf ? bpf : netlink;
  prog.len = static_cast<unsigned short>(is_bpf ? sizeof bpf / sizeof bpf[0]
                                                : sizeof netlink / sizeof netlink[0]);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::perror("seccomp_deny: seccomp");
    return 2;
  }
  execv(argv[2], argv + 2);
  std::perror("seccomp_deny: exec");
  return 2;
}
