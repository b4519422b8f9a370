// Whether the fee connection holds a job, read under its work lock (never with it held by the
// caller).
#pragma once

#include <string>

bool devfee_job_present_hoosat();   // the fee connection has an HTN job id
bool devfee_job_present_pepepow();  // the fee connection has a generic job id
std::string devfee_job_id_pepepow();
std::string devfee_job_id_hoosat();
