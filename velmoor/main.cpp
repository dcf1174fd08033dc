/*
 * Hands the command line and service_main to wp_main, which does the rest.
 */
#include "foundation/webproc.h"
#include "velmoor/radservice.h"

int main(int argc, char** argv) { wp_main(argc, argv, service_main); }
