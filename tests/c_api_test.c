/* Compiled as C: the public header must be plain C, and the library must link from C. */
#include <kirva.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char text[27];
    KirvaTime t = kirva_mktime(2012, 1, 1, 0, 0, 0, 123456);
    if (t != 1325376000123456LL) {
        fprintf(stderr, "kirva_mktime gave %lld\n", (long long)t);
        return 1;
    }
    if (kirva_format_time(text, "%Y-%M-%DT%h:%m:%s.%u", t) == NULL ||
        strcmp(text, "2012-01-01T00:00:00.123456") != 0) {
        fprintf(stderr, "kirva_format_time gave %s\n", text);
        return 1;
    }
    if (sizeof(KirvaFileInfo) != 664 || sizeof(KirvaPPS) != 16) {
        fprintf(stderr, "record sizes differ in C\n");
        return 1;
    }
    puts(text);
    return 0;
}
