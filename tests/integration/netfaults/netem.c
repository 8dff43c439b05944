// qor_netem: a small network emulator on an NFQUEUE queue, for the network fault tests on
// a kernel without netem. Every packet of the queue is passed, dropped, or held for a
// delay and then passed, as standard input says; the switch is exact to the packet.
//
//   iptables -A FORWARD -j NFQUEUE --queue-num N
//   qor_netem N
//
// Commands, one a line on standard input, each answered with "ok" on standard output
// once it applies:
//   pass          let every packet through (the start)
//   drop          drop every packet (a blackout)
//   loss P        drop each packet with probability P (0 to 1), pass the others
//   delay MS      hold every packet MS milliseconds, in order (0: none)
// Held packets keep their release times across commands. Ends at the end of standard
// input or on SIGINT/SIGTERM, letting every held packet through first.
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_HELD 65536

struct held {
  uint32_t id;
  int64_t release_ns;
};

static struct held g_held[MAX_HELD];
static size_t g_head, g_count;
static int64_t g_delay_ns, g_last_release_ns;
static double g_loss;
static int g_drop;
static volatile sig_atomic_t g_stop;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int on_packet(struct nfq_q_handle* qh, struct nfgenmsg* msg, struct nfq_data* data, void* arg) {
  (void)msg;
  (void)arg;
  struct nfqnl_msg_packet_hdr* hdr = nfq_get_msg_packet_hdr(data);
  if (!hdr) return 0;
  const uint32_t id = ntohl(hdr->packet_id);
  if (g_drop || (g_loss > 0 && (double)rand() / RAND_MAX < g_loss) || g_count == MAX_HELD) {
    return nfq_set_verdict(qh, id, NF_DROP, 0, NULL);
  }
  if (g_delay_ns == 0 && g_count == 0) return nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL);
  int64_t release = now_ns() + g_delay_ns;
  // In order: a packet never overtakes the one before it.
  if (release < g_last_release_ns) release = g_last_release_ns;
  g_last_release_ns = release;
  g_held[(g_head + g_count) % MAX_HELD] = (struct held){id, release};
  ++g_count;
  return 0;
}

static void release_due(struct nfq_q_handle* qh, int64_t now) {
  while (g_count > 0 && g_held[g_head].release_ns <= now) {
    nfq_set_verdict(qh, g_held[g_head].id, NF_ACCEPT, 0, NULL);
    g_head = (g_head + 1) % MAX_HELD;
    --g_count;
  }
}

// Applies the complete lines in `line` (up to `*len` bytes); keeps a partial last line.
static void apply_commands(char* line, size_t* len) {
  char* start = line;
  char* nl;
  while ((nl = memchr(start, '\n', *len - (size_t)(start - line))) != NULL) {
    *nl = '\0';
    if (strcmp(start, "pass") == 0) {
      g_drop = 0;
      g_loss = 0;
      g_delay_ns = 0;
    } else if (strcmp(start, "drop") == 0) {
      g_drop = 1;
    } else if (strncmp(start, "loss ", 5) == 0) {
      g_drop = 0;
      g_loss = atof(start + 5);
    } else if (strncmp(start, "delay ", 6) == 0) {
      g_drop = 0;
      g_delay_ns = (int64_t)(atof(start + 6) * 1e6);
    } else {
      fprintf(stderr, "qor_netem: unknown command '%s'\n", start);
    }
    printf("ok\n");
    fflush(stdout);
    start = nl + 1;
  }
  *len -= (size_t)(start - line);
  memmove(line, start, *len);
}

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qor_netem QUEUE\n");
    return 2;
  }
  const int queue = atoi(argv[1]);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  srand((unsigned)now_ns());

  struct nfq_handle* h = nfq_open();
  if (!h) {
    perror("nfq_open");
    return 1;
  }
  struct nfq_q_handle* qh = nfq_create_queue(h, (uint16_t)queue, &on_packet, NULL);
  if (!qh) {
    perror("nfq_create_queue");
    return 1;
  }
  // The packets' headers only: a verdict needs the id, nothing of the payload.
  if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0) {
    perror("nfq_set_mode");
    return 1;
  }
  nfq_set_queue_maxlen(qh, MAX_HELD);
  const int fd = nfq_fd(h);
  printf("qor_netem ready\n");
  fflush(stdout);

  static char buf[65536];
  static char line[4096];
  size_t line_len = 0;
  int input_open = 1;
  while (!g_stop && input_open) {
    int timeout_ms = -1;
    if (g_count > 0) {
      const int64_t wait = g_held[g_head].release_ns - now_ns();
      timeout_ms = wait <= 0 ? 0 : (int)((wait + 999999) / 1000000);
    }
    struct pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = poll(p, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (p[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = read(STDIN_FILENO, line + line_len, sizeof line - 1 - line_len);
      if (n <= 0) {
        input_open = 0;
      } else {
        line_len += (size_t)n;
        apply_commands(line, &line_len);
      }
    }
    if (ready > 0 && (p[0].revents & POLLIN)) {
      for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        nfq_handle_packet(h, buf, (int)n);
      }
    }
    release_due(qh, now_ns());
  }
  release_due(qh, INT64_MAX);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
