#pragma once
// The HTTP server: an application with a route table, static folders and request steps,
// served by Boost.Beast on one io_context with one coroutine per connection (read a
// request, route it, write the reply, loop while the connection is kept alive).
#include "web/application.h"
#include "web/forms.h"
#include "web/httpcore.h"
#include "web/replycoding.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/staticfiles.h"
