/* The device page of the CC600 terminals: what a customer sees. It waits for a scan, shows the
   product with its prices and speaks the price, and between scans plays the store's idle media.
   Its whole look comes from the public settings, polled every 10 seconds.

   Plain script for the terminals' Android 8 web view: no modules, no optional chaining, no
   build step. Every text that comes from the server or the store's systems is inserted as text
   (textContent), never as markup: the page's origin holds the device token.

   The script is kept in parts (web/script/): when the program is built, each part takes the
   place of its include line below, in this order, so all of them share this function's scope. */
(function () {
  'use strict';

/* include: script/basics.js */

/* include: script/settings.js */

/* include: script/stage.js */

/* include: script/idle_media.js */

/* include: script/controls.js */

  start();
})();
