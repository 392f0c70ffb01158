// The placeholder page needs no bridge beyond window.brennoway.
