/* SPDX-License-Identifier: MIT */
/* The programs that scripts/bench measures, built three times from this file: linked to the
 * library (KAVOPLEX_LINKED); bare, reading the country file itself; and bare but linking four
 * empty shared objects (KAVOPLEX_FLOOR).
 *   probe start            the country, asked once, then exit (bare: read with stdio)
 *   probe pause            the same, then stop itself (SIGSTOP) so its memory can be read
 *   probe print            linked: the country asked once and printed, as the tool does
 *   probe calls N          linked: nanoseconds per call of each getter over N calls, and of a
 *                          raw open/read/close of the country file as the baseline
 *   probe first NAME       linked: nanoseconds of the first and the second call of NAME
 *                          (sync, serial or urlguid) in this process
 *   probe syscalls NAME    linked: one call of the getter NAME (as named by "calls", or
 *                          parse_DevSerial_File or SyncTime) after a first one, between two
 *                          getppid calls that mark it for a system-call trace
 *   probe threads N COUNT  linked: N threads at once each make COUNT calls of the serial parser,
 *                          then of a bare open, fstat, read and close of the response file;
 *                          the wall nanoseconds per call of each
 *   probe writes NAME N    linked: the first write of NAME (record: GenerateDeviceId with no
 *                          record; seed: GenerateSystemTime; answer: the serial fetch's stored
 *                          answer; seed-lock: the lock of the seed's directory taken and let
 *                          go) in this process, then N more: the nanoseconds of the first and
 *                          the median of the others
 * The calls mode also times the one-socket floor of the network status: the requests that
 * getNetStatus and NetworkOk make where wlan0 is connected and eth0 up without a carrier, by
 * hand on one socket; and the floor of each getter through nl80211, where the wireless
 * extensions are refused: the same interface requests, then one request of nl80211 on a
 * generic netlink socket of its own, with the family number known (asked once per process),
 * and one read of the answer, all by hand.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Every build takes the paths from the library's header; only the linked one calls it. */
#include <kavoplex.h>

#ifdef KAVOPLEX_FLOOR
int bench_empty1(void);
int bench_empty2(void);
int bench_empty3(void);
int bench_empty4(void);
#endif

static const char COUNTRY_FILE[] = KAVOPLEX_COUNTRY_PATH;

#ifdef KAVOPLEX_LINKED
static int readCountryRaw(char* code, int size) {
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, COUNTRY_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const long got = syscall(SYS_read, fd, code, (size_t)(size - 1));
  syscall(SYS_close, fd);
  if (got < 3) {
    return -1;
  }
  code[3] = '\0';
  return 0;
}
#endif

/* The bare program reads the file as the library does, through stdio, so that the two differ
 * only in what linking the library costs. */
static int askCountry(void) {
  char code[4] = {0};
#if defined(KAVOPLEX_LINKED)
  return getCountryID(code, (int)sizeof code);
#else
#if defined(KAVOPLEX_FLOOR)
  if (bench_empty1() + bench_empty2() + bench_empty3() + bench_empty4() != 0) {
    return -1;
  }
#endif
  FILE* file = fopen(COUNTRY_FILE, "r");
  if (file == NULL) {
    return -1;
  }
  const size_t got = fread(code, 1, 3, file);
  fclose(file);
  return got == 3 ? 0 : -1;
#endif
}

static long long nowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

#ifdef KAVOPLEX_LINKED
static char scratch[128];

static int callRaw(void) { return readCountryRaw(scratch, 4); }

/* What getStoreStatus cannot do without: the whole mount table read and searched. */
static int readMountsRaw(void) {
  char table[4096];
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/mounts", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  int found = 0;
  long got;
  while (!found && (got = syscall(SYS_read, fd, table, sizeof table)) > 0) {
    found = memmem(table, (size_t)got, KAVOPLEX_USB_MOUNT_POINT,
                   sizeof KAVOPLEX_USB_MOUNT_POINT - 1) != NULL;
  }
  syscall(SYS_close, fd);
  return found;
}
/* One interface request on the socket, as the probes fill it. */
static void askRaw(int probe, const char* name, unsigned long request) {
  struct ifreq interface;
  memset(&interface, 0, sizeof interface);
  strncpy(interface.ifr_name, name, IFNAMSIZ - 1);
  interface.ifr_addr.sa_family = AF_INET;
  ioctl(probe, request, &interface);
}

static void askStatisticsRaw(int probe, const char* name) {
  struct iw_statistics statistics;
  struct iwreq request;
  memset(&statistics, 0, sizeof statistics);
  memset(&request, 0, sizeof request);
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  request.u.data.pointer = &statistics;
  request.u.data.length = sizeof statistics;
  ioctl(probe, SIOCGIWSTATS, &request);
}

/* getNetStatus's requests: wlan0's address, flags and statistics. */
static int netStatusRaw(void) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  askRaw(probe, "wlan0", SIOCGIFADDR);
  askRaw(probe, "wlan0", SIOCGIFFLAGS);
  askStatisticsRaw(probe, "wlan0");
  return close(probe);
}

/* NetworkOk's requests: eth0's flags, then wlan0's flags, address and statistics. */
static int networkOkRaw(void) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  askRaw(probe, "eth0", SIOCGIFFLAGS);
  askRaw(probe, "wlan0", SIOCGIFFLAGS);
  askRaw(probe, "wlan0", SIOCGIFADDR);
  askStatisticsRaw(probe, "wlan0");
  return close(probe);
}

/* A generic netlink request with one attribute of four or eight bytes. */
struct NetlinkRequest {
  struct nlmsghdr header;
  struct genlmsghdr generic;
  struct nlattr attribute;
  char value[8];
};

static struct NetlinkRequest netlinkRequest(unsigned short family, unsigned short flags,
                                            unsigned char command, unsigned short type,
                                            const void* value, size_t size) {
  struct NetlinkRequest request;
  memset(&request, 0, sizeof request);
  request.header.nlmsg_len = (unsigned)(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + size);
  request.header.nlmsg_type = family;
  request.header.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
  request.header.nlmsg_seq = 1;
  request.generic.cmd = command;
  request.attribute.nla_len = (unsigned short)(NLA_HDRLEN + size);
  request.attribute.nla_type = type;
  memcpy(request.value, value, size);
  return request;
}

/* Sends the request on the socket and reads one datagram of its answer into `answer`. */
static long exchange(int socket, const struct NetlinkRequest* request, char* answer, size_t size) {
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  struct iovec out = {(void*)request, request->header.nlmsg_len};
  struct msghdr sent = {&kernel, sizeof kernel, &out, 1, NULL, 0, 0};
  if (sendmsg(socket, &sent, 0) < 0) {
    return -1;
  }
  struct iovec in = {answer, size};
  struct msghdr received = {&kernel, sizeof kernel, &in, 1, NULL, 0, 0};
  return (long)recvmsg(socket, &received, 0);
}

/* nl80211's family number, asked of the controller by hand the first time. */
static unsigned short nl80211Family(void) {
  static unsigned short family;
  if (family == 0) {
    char answer[1024] __attribute__((aligned(4)));
    const int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    const struct NetlinkRequest request =
        netlinkRequest(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, "nl80211", 8);
    const long got = exchange(netlink, &request, answer, sizeof answer);
    close(netlink);
    for (long at = NLMSG_HDRLEN + GENL_HDRLEN; at + NLA_HDRLEN <= got;) {
      const struct nlattr* attribute = (const struct nlattr*)(answer + at);
      if (attribute->nla_len < NLA_HDRLEN) {
        break;
      }
      if (attribute->nla_type == CTRL_ATTR_FAMILY_ID) {
        memcpy(&family, answer + at + NLA_HDRLEN, sizeof family);
      }
      at += NLA_ALIGN(attribute->nla_len);
    }
  }
  return family;
}

/* wlan0's index on the probe socket, then one nl80211 command about it on a socket of its own:
 * the floor of a getter through nl80211. */
static int nl80211Raw(int probe, unsigned char command, unsigned short flags) {
  struct ifreq interface;
  char answer[8192] __attribute__((aligned(4)));
  memset(&interface, 0, sizeof interface);
  strncpy(interface.ifr_name, "wlan0", IFNAMSIZ - 1);
  ioctl(probe, SIOCGIFINDEX, &interface);
  const unsigned index = (unsigned)interface.ifr_ifindex;
  const struct NetlinkRequest request =
      netlinkRequest(nl80211Family(), flags, command, NL80211_ATTR_IFINDEX, &index, sizeof index);
  const int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  const long got = exchange(netlink, &request, answer, sizeof answer);
  close(netlink);
  close(probe);
  return got > 0 ? 0 : -1;
}

static int netStatusNl80211Raw(void) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  askRaw(probe, "wlan0", SIOCGIFADDR);
  askRaw(probe, "wlan0", SIOCGIFFLAGS);
  askStatisticsRaw(probe, "wlan0");
  return nl80211Raw(probe, NL80211_CMD_GET_STATION, NLM_F_DUMP);
}

static int networkOkNl80211Raw(void) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  askRaw(probe, "eth0", SIOCGIFFLAGS);
  askRaw(probe, "wlan0", SIOCGIFFLAGS);
  askRaw(probe, "wlan0", SIOCGIFADDR);
  askStatisticsRaw(probe, "wlan0");
  return nl80211Raw(probe, NL80211_CMD_GET_STATION, NLM_F_DUMP);
}

static int ssidNl80211Raw(void) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  char name[32];
  struct iwreq request;
  memset(&request, 0, sizeof request);
  strncpy(request.ifr_name, "wlan0", IFNAMSIZ - 1);
  request.u.essid.pointer = name;
  request.u.essid.length = sizeof name;
  ioctl(probe, SIOCGIWESSID, &request);
  return nl80211Raw(probe, NL80211_CMD_GET_INTERFACE, 0);
}

static int callCountry(void) { return getCountryID(scratch, 4); }
static int callLanguage(void) { return getLanguage(scratch, 4); }
static int callStore(void) { return getStoreStatus(scratch, 2); }
static int callMac(void) { return HW_GetFullHWMac(scratch, 18); }
static int callNetStatus(void) { return getNetStatus(scratch, 3); }
static int callNetworkOk(void) { return NetworkOk(); }
static int callSsid(void) { return GetSSID("wlan0", scratch, 32); }
static int callTimeInvalid(void) { return SysTimeInvalid(); }
static int callGuid(void) { return GetDeviceGuid(scratch, 37); }
static int callUrlGuid(void) {
  return GetDeviceGuidwithUrl("http://example.test/", 20, scratch, 37);
}
static int callReadStr(void) { return readStrFromFile(COUNTRY_FILE, scratch, 3); }
static int callSerial(void) { return voplex_getDeviceSerial(scratch, 41); }
static int callComposite(void) {
  CompositeDeviceId id;
  return QN_DEVICE_GET_DEVICEID(&id);
}
static int callParse(void) { return parse_DevSerial_File(scratch, 41); }
static int callSync(void) { return SyncTime(1); }

struct Getter {
  const char* name;
  int (*call)(void);
};

static const struct Getter GETTERS[] = {
    {"raw-syscalls", callRaw},
    {"getCountryID", callCountry},
    {"getLanguage", callLanguage},
    {"raw-mounts", readMountsRaw},
    {"getStoreStatus", callStore},
    {"HW_GetFullHWMac", callMac},
    {"raw-netstatus", netStatusRaw},
    {"getNetStatus", callNetStatus},
    {"raw-networkok", networkOkRaw},
    {"NetworkOk", callNetworkOk},
    {"GetSSID", callSsid},
    {"raw-netstatus-nl80211", netStatusNl80211Raw},
    {"raw-networkok-nl80211", networkOkNl80211Raw},
    {"raw-ssid-nl80211", ssidNl80211Raw},
    {"SysTimeInvalid", callTimeInvalid},
    {"GetDeviceGuid", callGuid},
    {"GetDeviceGuidwithUrl", callUrlGuid},
    {"readStrFromFile", callReadStr},
    {"voplex_getDeviceSerial", callSerial},
    {"QN_DEVICE_GET_DEVICEID", callComposite},
};

static int timeCalls(long count) {
  for (size_t i = 0; i < sizeof GETTERS / sizeof GETTERS[0]; ++i) {
    GETTERS[i].call(); /* warm: the first call's loading is measured apart */
    const long long start = nowNs();
    for (long n = 0; n < count; ++n) {
      GETTERS[i].call();
    }
    printf("%s %.1f\n", GETTERS[i].name, (double)(nowNs() - start) / (double)count);
  }
  return 0;
}

static const char RESPONSE_FILE[] = KAVOPLEX_SERIAL_RESPONSE_PATH;

/* What the parser cannot do without: the file's bytes, from a checked regular file. */
static int readResponseRaw(void) {
  char bytes[512];
  struct stat status;
  const int fd = open(RESPONSE_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const ssize_t got = regular ? read(fd, bytes, sizeof bytes) : -1;
  close(fd);
  return got > 0 ? 0 : -1;
}

struct ThreadRun {
  int (*call)(void);
  long count;
  pthread_barrier_t* start;
  long long began;
  long long ended;
  char serial[41];
};

/* One call of the run's function; the parser writes into the thread's own buffer. */
static void callOnce(struct ThreadRun* run) {
  if (run->call == callParse ? parse_DevSerial_File(run->serial, 41) != 0 : run->call() != 0) {
    fprintf(stderr, "probe: a call failed\n");
    exit(1);
  }
}

static void* runCalls(void* argument) {
  struct ThreadRun* run = argument;
  /* A first call of each thread's own (its parser context, the emulator's translation of the
   * code) is not timed. */
  callOnce(run);
  pthread_barrier_wait(run->start);
  run->began = nowNs();
  for (long n = 0; n < run->count; ++n) {
    callOnce(run);
  }
  run->ended = nowNs();
  return NULL;
}

/* N threads released together, COUNT calls each: wall nanoseconds per call, from the first
 * thread's start to the last one's end. */
static double timeThreads(int (*call)(void), int threads, long count) {
  pthread_t ids[64];
  struct ThreadRun runs[64];
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, (unsigned)threads + 1);
  for (int i = 0; i < threads; ++i) {
    runs[i].call = call;
    runs[i].count = count;
    runs[i].start = &start;
    pthread_create(&ids[i], NULL, runCalls, &runs[i]);
  }
  pthread_barrier_wait(&start);
  long long began = 0;
  long long ended = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ids[i], NULL);
    began = i == 0 || runs[i].began < began ? runs[i].began : began;
    ended = runs[i].ended > ended ? runs[i].ended : ended;
  }
  const long long wall = ended - began;
  pthread_barrier_destroy(&start);
  return (double)wall / (double)count;
}

static int timeThreaded(int threads, long count) {
  if (threads < 1 || threads > 64) {
    return 2;
  }
  callParse(); /* the loading is measured apart */
  printf("parse %.1f\n", timeThreads(callParse, threads, count));
  printf("raw %.1f\n", timeThreads(readResponseRaw, threads, count));
  return 0;
}

static int markSyscalls(const char* name) {
  int (*call)(void) = strcmp(name, "parse_DevSerial_File") == 0 ? callParse
                      : strcmp(name, "SyncTime") == 0           ? callSync
                                                                : NULL;
  for (size_t i = 0; call == NULL && i < sizeof GETTERS / sizeof GETTERS[0]; ++i) {
    if (strcmp(GETTERS[i].name, name) == 0) {
      call = GETTERS[i].call;
    }
  }
  if (call == NULL) {
    return 2;
  }
  call(); /* the first call's loading is not counted */
  syscall(SYS_getppid);
  call();
  syscall(SYS_getppid);
  return 0;
}

/* One of the files replaced whole: what makes its next write a real one, and the write. */
struct Write {
  const char* name;
  void (*prepare)(void);
  int (*write)(void);
};

static void removeRecord(void) { unlink(KAVOPLEX_DEVICE_ID_PATH); }
static void nothing(void) {}
static int writeRecord(void) { return GenerateDeviceId(); }
static int writeSeed(void) { return GenerateSystemTime(); }
static int writeAnswer(void) { return getDeviceSerialFromQuenMedia(scratch, 41); }

/* What the lock adds to a write of the seed: the lock of its directory, already open for the
 * write, taken without waiting and let go, as every writer of the seed does around its placing. */
static int seedDirectory = -1;
static void openSeedDirectory(void) {
  if (seedDirectory < 0) {
    char directory[sizeof KAVOPLEX_SEED_PATH];
    memcpy(directory, KAVOPLEX_SEED_PATH, sizeof directory);
    *strrchr(directory, '/') = '\0';
    seedDirectory = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
}
static int lockSeedDirectory(void) {
  return flock(seedDirectory, LOCK_EX | LOCK_NB) == 0 && flock(seedDirectory, LOCK_UN) == 0 ? 0 : 1;
}

static const struct Write WRITES[] = {
    {"record", removeRecord, writeRecord},
    {"seed", nothing, writeSeed},
    {"answer", nothing, writeAnswer},
    {"seed-lock", openSeedDirectory, lockSeedDirectory},
};

static int compareNs(const void* left, const void* right) {
  const long long a = *(const long long*)left;
  const long long b = *(const long long*)right;
  return (a > b) - (a < b);
}

/* One write, prepared outside its time: -1 when it failed. */
static long long timeWrite(const struct Write* write) {
  write->prepare();
  const long long start = nowNs();
  const int status = write->write();
  const long long elapsed = nowNs() - start;
  return status == 0 ? elapsed : -1;
}

static int timeWrites(const char* name, long count) {
  const struct Write* write = NULL;
  for (size_t i = 0; i < sizeof WRITES / sizeof WRITES[0]; ++i) {
    write = strcmp(WRITES[i].name, name) == 0 ? &WRITES[i] : write;
  }
  if (write == NULL || count < 1 || count > 100000) {
    return 2;
  }
  /* What the platform stand-ins answer for the fetch. */
  setenv("HW_CDN_INFO", "xy", 1);
  setenv("HW_FEATURE_CODE", "FC", 1);
  setenv("QNSDK_DEV_SERIAL", "SN0123456789", 1);
  const long long first = timeWrite(write);
  long long* later = malloc((size_t)count * sizeof *later);
  if (first < 0 || later == NULL) {
    return 1;
  }
  for (long n = 0; n < count; ++n) {
    later[n] = timeWrite(write);
    if (later[n] < 0) {
      return 1;
    }
  }
  qsort(later, (size_t)count, sizeof *later, compareNs);
  printf("first %lld\nlater %lld\n", first, later[count / 2]);
  free(later);
  return 0;
}

static int timeFirst(const char* name) {
  int (*call)(void) = strcmp(name, "sync") == 0      ? callSync
                      : strcmp(name, "serial") == 0  ? callParse
                      : strcmp(name, "urlguid") == 0 ? callUrlGuid
                                                     : NULL;
  if (call == NULL) {
    return 2;
  }
  long long start = nowNs();
  call();
  const long long first = nowNs() - start;
  start = nowNs();
  call();
  printf("%lld %lld\n", first, nowNs() - start);
  return 0;
}
#endif

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "start";
  if (strcmp(mode, "start") == 0) {
    return askCountry() == 0 ? 0 : 1;
  }
  if (strcmp(mode, "pause") == 0) {
    const int status = askCountry();
    raise(SIGSTOP);
    return status == 0 ? 0 : 1;
  }
#ifdef KAVOPLEX_LINKED
  if (strcmp(mode, "print") == 0) {
    char code[4] = {0};
    if (getCountryID(code, (int)sizeof code) != 0) {
      return 1;
    }
    return printf("%s\n", code) > 0 && fflush(stdout) == 0 ? 0 : 1;
  }
  if (strcmp(mode, "calls") == 0 && argc > 2) {
    return timeCalls(atol(argv[2]));
  }
  if (strcmp(mode, "syscalls") == 0 && argc > 2) {
    return markSyscalls(argv[2]);
  }
  if (strcmp(mode, "threads") == 0 && argc > 3) {
    return timeThreaded(atoi(argv[2]), atol(argv[3]));
  }
  if (strcmp(mode, "writes") == 0 && argc > 3) {
    return timeWrites(argv[2], atol(argv[3]));
  }
  if (strcmp(mode, "first") == 0 && argc > 2) {
    return timeFirst(argv[2]);
  }
#endif
  fprintf(stderr, "probe: unknown mode %s\n", mode);
  return 2;
}
