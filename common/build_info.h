#pragma once
// Constants that name and date this build. Each returns a NUL-terminated UTF-8 text
// that lives as long as the process.

const char* build_info_product();
const char* build_info_version();
const char* build_info_build();
const char* build_info_company();
const char* build_info_copyright_years();
const char* build_info_domain();
const char* build_info_commit();
const char* build_info_commit_short();
