// The encryption-key form: the key or the name of its file, saved to the common settings at
// once through the "encmgr" save type.

#include "velmoor/encryption_page.h"

#include "web/webconfig.h"

namespace {

const char* const kStorage[] = {"1", "Vessary configuration store", "3",
                                "Disk filename containing secret key", nullptr};

// One box serves both choices; its label follows the choice in the browser.
const char kRedraw[] =
    "<SCRIPT LANGUAGE=\"JavaScript\">\n"
    "function redraw() {\n"
    "  var s = document.getElementsByName('encoption')[0];\n"
    "  var file = s.options[s.selectedIndex].value == '3';\n"
    "  document.getElementById('m1').style.display = file ? 'none' : '';\n"
    "  document.getElementById('m2').style.display = file ? '' : 'none';\n"
    "}\n"
    "redraw();\n"
    "</SCRIPT>\n";

}  // namespace

int wp_encryption(wc_config* config) {
  wc_select(config, "encoption", kStorage, "onChange=redraw()",
            "Encryption secret key storage location");
  wc_input(config, "encdata", WC_PASSWORD, 32, 32,
           "<DIV ID='m1'>Vessary encryption secret key</DIV><DIV ID='m2'>Vessary encryption key "
           "filename</DIV>");
  wc_hidden(config, "savetype", "encmgr");
  wc_puts(config, kRedraw);
  return 0;
}
