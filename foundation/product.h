// Per-program settings of the shared code: the administration server and the test client
// show their own title and version in banners, the first-run form, the HTTP realm and the
// stop message.
#pragma once

#if ADMIN_BUILD
#define PRODUCT_TITLE "Ostrel Administrator"
#define PRODUCT_VERSION "5.1.107"
#else
#define PRODUCT_TITLE "RADIUS test client"
#define PRODUCT_VERSION "4.0.51"
#endif
