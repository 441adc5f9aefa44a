// Remote objects: the interfaces ISpecdbi and IServerSession, their default
// implementations, proxies and stubs, the interface brokers, the
// interface-reference marshallers and the connector with its entry points.
#pragma once

#include <specdbi/brokers.h>
#include <specdbi/connector.h>
#include <specdbi/defaults.h>
#include <specdbi/interfaces.h>
#include <specdbi/proxies.h>
#include <specdbi/reference_marshallers.h>
#include <specdbi/remote_framework.h>
#include <specdbi/stubs.h>
