// specdbi web: the service console in a browser. A local web server, on
// loopback unless --listen names another address (then over HTTPS only),
// whose pages show the item tree, call any operation from a form, stream
// the calls as they arrive and draw their latencies. Every request needs
// the access token printed with the address. Its registration,
// AddWebCommand, is declared in commands.h.
#pragma once
