// The least work of a scan on a slow disk: the scan's own reads ("offset
// length" a line, from LOG), issued WIDTH at a time from FILE, each after
// DELAY_US microseconds (the test build's delay; 0 for a disk that has its
// own). Prints the wall seconds. Built by bench/bench.py.
//
//     replay FILE LOG WIDTH DELAY_US

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct READ {
    unsigned long long off, len;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: replay FILE LOG WIDTH DELAY_US\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    FILE* log = std::fopen(argv[2], "r");
    const int width = std::atoi(argv[3]);
    const long delay = std::atol(argv[4]);
    if (fd < 0 || !log || width <= 0) {
        std::perror("replay");
        return 2;
    }
    std::vector<READ> reads;
    READ r;
    size_t most = 0;
    while (std::fscanf(log, "%llu %llu", &r.off, &r.len) == 2) {
        reads.push_back(r);
        if (r.len > most) most = r.len;
    }
    std::atomic<size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < width; ++i)
        threads.emplace_back([&] {
            std::vector<char> buf(most);
            for (size_t k; (k = next++) < reads.size();) {
                if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
                if (pread(fd, buf.data(), reads[k].len, static_cast<off_t>(reads[k].off)) < 0) std::perror("pread");
            }
        });
    for (std::thread& t : threads) t.join();
    std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
