/* treecopy_racer A B: exchanges the names A and B (a directory and a
 * link, say) as fast as it can, with renameat2(RENAME_EXCHANGE), until
 * it is killed. Each exchange is atomic: at every moment one of the two
 * names is the directory and the other the link. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: treecopy_racer A B\n");
        return 2;
    }
    for (;;) {
        if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2],
                    RENAME_EXCHANGE) != 0) {
            perror("treecopy_racer: renameat2");
            return 1;
        }
    }
}
