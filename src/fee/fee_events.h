// The fee module as a listener of the connection events: share credits, the window decision, the
// saved user job and the counters the share lines show.
#pragma once

struct connection_events;

// Fills in the entries the fee module answers; leaves the others as they are.
void fee_listen_to_connections(connection_events& events);
