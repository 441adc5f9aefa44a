// The remote-call spine that the proxies and stubs of both interfaces share.
//
// A request is a header (object id, module byte, method id) followed by the
// arguments; a reply holds the results only (wire_format.h gives the byte
// layout and its sizes). RemoteProxy builds, sends and reads one such exchange
// per call and tells the server its reference count when it dies; RemoteStub
// reads the header, answers the reference-count message and hands every other
// method id to the generated dispatch of its interface. The generated proxies
// and stubs (proxies.h, stubs.h) only name method ids, marshallers and
// implementation operations; the root interface's stub also names its
// reference marshaller for the root query.
//
// This header gathers its parts, each in a header of its own:
//   wire_word.h       the library's 4-byte word, stored and loaded
//   remote_wire.h     the request header and the runtime's forms of texts,
//                     integers and booleans
//   remote_reports.h  the reports of proxies and stubs, and why a call got
//                     no reply
//   wire_adapters.h   Plain and WithBrokers: every marshaller in one shape
//   remote_proxy.h    RemoteProxy
//   remote_stub.h     RemoteStub
// RemoteCallError, which a call raises when its connection asked for it, is
// in failures.h.
#pragma once

#include <specdbi/failures.h>
#include <specdbi/reference_marshallers.h>
#include <specdbi/remote_proxy.h>
#include <specdbi/remote_reports.h>
#include <specdbi/remote_stub.h>
#include <specdbi/remote_wire.h>
#include <specdbi/wire_adapters.h>
#include <specdbi/wire_format.h>
#include <specdbi/wire_word.h>
