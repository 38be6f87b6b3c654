#pragma once

// What the conformance suite needs from a transport. Each transport adds one harness, a class
// with the members below, and one INSTANTIATE_TYPED_TEST_SUITE_P line (see
// LoopbackConformance.cpp and SocketConformance.cpp); the suite itself is ConformanceSuite.hpp.
//
//   static constexpr bool kEmptyMessagesCross;
//       Whether an empty message is sent and arrives as an empty message (true), or is refused
//       with TransportError_NoSession and never reaches the wire (false).
//   static constexpr bool kReceivingIsAPeer;
//       Whether Receiving() is the other end of a client session (true), so that what its
//       listeners send goes back to the client, or the client's own transporter (loopback).
//   bool SetUp();
//       Makes the transporter under test (Client()) and, where the transport has one, the
//       server and the transporter it belongs to. False when any of it could not be made.
//   orutransport::Transporter& Client();
//       The transporter of the client sessions that Start makes.
//   orutransport::Listenable& Receiving();
//       The registry whose message listeners hear what a client session sends: the server's
//       side for a transport with servers, the client's own transporter for loopback. A
//       message listener registered here that answers other than TransportError_Success
//       closes the receiving session, and with it the client session.
//   boost::shared_ptr<orutransport::Session> Start();
//       A new client session, open (its open listeners have run) and able to send; empty when
//       an open listener refused it.
//   bool ReleaseClient();
//       Drops the harness's reference to Client() and waits until it has been destroyed.
//   bool TearDown();
//       Releases everything the harness made and waits for it; false when something outlived
//       its deadline.
