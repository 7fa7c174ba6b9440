/* Preloaded into 32-bit Wine when it runs under qemu-user (i386 guest code).
 *
 * qemu-user treats MAP_FIXED_NOREPLACE as a hint: where the address is taken
 * it maps elsewhere instead of failing with EEXIST, so Wine's reservation of
 * its address space spreads into the top of the guest space and its start-up
 * fails ("failed to map the shared user data"). This gives the flag its
 * kernel meaning back: map, and if the mapping did not land on the address
 * asked for, unmap it and fail with EEXIST.
 *
 * Built freestanding (no 32-bit libc headers are needed):
 *   gcc -m32 -ffreestanding -fPIC -O2 -c mapfix.c && ld -m elf_i386 -shared
 * It takes LD_PRELOAD out of its own environment so that the 64-bit programs
 * Wine starts (the wineserver) do not warn about an object of the wrong
 * class. */

typedef unsigned int size_t32;
typedef long long off64;

#define MAP_FIXED 0x10
#define MAP_FIXED_NOREPLACE 0x100000
#define EEXIST 17
#define EINVAL 22
#define NR_MUNMAP 91
#define NR_MMAP2 192
#define PAGE_SHIFT 12
#define MAP_FAILED ((void*)-1)

extern int* __errno_location(void);
extern char** environ;

static long sys6(long nr, long a, long b, long c, long d, long e, long f) {
    /* ebp carries the sixth argument and may be the frame pointer: it is
     * saved by hand and loaded from memory reached through eax, as every
     * other register holds an argument. */
    long nr_f[2] = {nr, f};
    long ret;
    __asm__ volatile("push %%ebp\n\t"
                     "mov 4(%%eax), %%ebp\n\t"
                     "mov (%%eax), %%eax\n\t"
                     "int $0x80\n\t"
                     "pop %%ebp"
                     : "=a"(ret)
                     : "0"(nr_f), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                     : "memory");
    return ret;
}

static void* do_mmap(void* addr, size_t32 len, int prot, int flags, int fd, off64 off) {
    long r;
    if (off & ((1 << PAGE_SHIFT) - 1)) {
        *__errno_location() = EINVAL;
        return MAP_FAILED;
    }
    r = sys6(NR_MMAP2, (long)addr, (long)len, prot, flags, fd, (long)(off >> PAGE_SHIFT));
    if ((unsigned long)r > -4096UL) {
        *__errno_location() = (int)-r;
        return MAP_FAILED;
    }
    if ((flags & MAP_FIXED_NOREPLACE) && !(flags & MAP_FIXED) && addr && (void*)r != addr) {
        sys6(NR_MUNMAP, r, (long)len, 0, 0, 0, 0);
        *__errno_location() = EEXIST;
        return MAP_FAILED;
    }
    return (void*)r;
}

__attribute__((visibility("default"))) void* mmap(void* addr, size_t32 len, int prot, int flags,
                                                  int fd, long off) {
    return do_mmap(addr, len, prot, flags, fd, off);
}

__attribute__((visibility("default"))) void* mmap64(void* addr, size_t32 len, int prot, int flags,
                                                    int fd, off64 off) {
    return do_mmap(addr, len, prot, flags, fd, off);
}

__attribute__((constructor)) static void drop_preload(void) {
    char** from = environ;
    char** to = environ;
    if (!from) return;
    for (; *from; from++) {
        const char* s = *from;
        if (s[0] == 'L' && s[1] == 'D' && s[2] == '_' && s[3] == 'P' && s[4] == 'R' &&
            s[5] == 'E' && s[6] == 'L' && s[7] == 'O' && s[8] == 'A' && s[9] == 'D' && s[10] == '=')
            continue;
        *to++ = *from;
    }
    *to = 0;
}
