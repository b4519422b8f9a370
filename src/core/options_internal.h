// Handlers shared by the option dispatcher's files; each ends the process on a rejected value.
#pragma once

// A base-10 integer that is the whole argument (blanks around it allowed, and a decimal fraction,
// which is dropped: JSON reals arrive as "6.900000"); false for anything else, an empty text or a
// value beyond a long.
bool whole_number(const char* argument, long* value);
// whole_number within [low, high], else usage_error().
long option_integer(const char* argument, long low, long high);
// A finite decimal number that is the whole argument (blanks around it allowed), else usage_error().
double option_real(const char* argument);

// Pool identity and URLs.
void apply_user_option(const char* argument);
void apply_pass_option(char* argument, bool in_argv);
void apply_primary_url_option(const char* argument);
void apply_backup_url_option(char* argument, bool in_argv);
void apply_rpc_url_option(const char* argument);
void apply_api_bind_option(const char* argument);
void apply_tls_fingerprint_option(const char* argument);
void apply_coinbase_addr_option(const char* argument);
void forget_hidden_passwords();

// GPU lists and tuning, fee mode, placement.
void apply_gpu_id_option(const char* argument);
void apply_gpu_oc_option(const char* argument);
void apply_gpu_fan_option(const char* argument);
void apply_exp_threshold_option(const char* argument);
void apply_batch_size_option(const char* argument);
void apply_devfee_mode_option(const char* argument);
void apply_cpu_affinity_option(const char* argument);
