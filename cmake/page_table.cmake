# Placeholder until the page-table generator lands: no embedded files.
set(VARNOCK_PAGE_TABLE_SOURCE "")
