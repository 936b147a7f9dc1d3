/* A host built only from the installed header and library: reads the capability record and
 * prints the product and the scan area. */
#include <ktscan/ktscan.h>
#include <stdio.h>

int main(void) {
    ScannerAbilityEx a;
    ScanParameter p;
    if (GetScannerAbilityEx(&a) != 1 || ResetScanner(&p) != 1) return 1;
    printf("%s %s %ux%u %u\n", a.Vendor, a.Product, a.AreaWidth, a.AreaLength, p.XResolution);
    return 0;
}
