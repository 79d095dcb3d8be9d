// The service's side of cancel requests: the requests folder, reading a request, and what it
// names among the waiting files, the pushes and the launched runs.
#pragma once

#include <vector>

#include "cancel/request.h"
#include "poll.h"

struct service;

/// Makes the state folder's requests/ (root's, 0700) or checks the one there, and watches
/// it; a folder that is not safe takes no requests, said once.
void open_requests(service& s);

/// Reads the requests that came since: each new one is kept open and pending, what is not a
/// request is moved aside with one report. Gives what the new ones name.
std::vector<cancel_target> gather_requests(service& s);

/// The runs cancelled before or during their pushes (whose part of the request began when the
/// cancel reached them) go into their requests' answers; then each pending request's waiting
/// files, runs being deployed and launched runs are looked for.
void serve_requests(service& s, std::vector<cancelled_push>& pushed);

/// Reads the state folder's served file, the requests served that no run's record names; a
/// damaged one is moved aside, said once.
void load_served(service& s);

/// Writes the served file whole, with the names of s.served_file.
void write_served(service& s);

/// The largest request the service reads.
inline constexpr long REQUEST_MAX_BYTES = 4096;
