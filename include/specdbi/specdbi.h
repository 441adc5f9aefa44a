// The specdbi library: everything it exports.
//
// - version.h     interface version and protocol checksum
// - datamodel.h   enumerations, records, lists, value sets, text conversion
// - wire.h        marshallers of every enumeration, record, list and value set
// - remote.h      ISpecdbi, IServerSession, proxies, stubs, brokers, connector
#pragma once

#include <specdbi/datamodel.h>
#include <specdbi/remote.h>
#include <specdbi/version.h>
#include <specdbi/wire.h>
