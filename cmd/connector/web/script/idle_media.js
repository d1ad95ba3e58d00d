  // ------------------------------------------------------------------------------------------
  // Idle media player
  //
  // The terminals' web view is unreliable with video: it can stop short of the end without an
  // "ended" event, keep a decoder parked on the last frame, or refuse to start a second element
  // while the first holds the decoder. So every clip plays in a fresh element from a fresh URL,
  // the next clip loads hidden before the current one ends, a watchdog moves on shortly before
  // the end, a captured last frame covers each change, and failures back off.

  var VIDEO_START_TIMEOUT_MS = 8000;
  var PLAY_FALLBACK_MS = 1200;
  var MUTED_RETRY_MS = 80;
  var RETIRE_MS = 60;
  var PREPARE_AFTER_START_MS = 250;
  var HANDOFF_DELAY_MS = 20;
  var IMAGE_ERROR_SKIP_MS = 300;
  var BACKOFF_MS = [1000, 2500, 5000];
  var COOLDOWN_MS = 60000;
  var HAVE_CURRENT_DATA = 2;

  // Two URLs with the same identity are the same media: the decoded path, resolved against the
  // page's origin.
  function mediaIdentity(url) {
    var text = textOf(url);
    try {
      var path = new URL(text, window.location.origin).pathname;
      try {
        path = decodeURIComponent(path);
      } catch (e) {
        noop();
      }
      return path.replace(/\\/g, '/');
    } catch (e) {
      return text.split('#')[0].split('?')[0].replace(/\\/g, '/');
    }
  }

  function buildPlaylist(s) {
    var items = Array.isArray(s.cc600_ad_playlist) ? s.cc600_ad_playlist : [];
    var seen = {};
    var playlist = [];
    items.forEach(function (item, i) {
      if (!isPlainObject(item) || item.enabled === false) return;
      var url = textOf(item.url).trim();
      if (!url) return;
      var identity = mediaIdentity(url);
      if (seen[identity]) return;
      seen[identity] = true;
      var type = textOf(item.type).toLowerCase() === 'video' ? 'video' : 'image';
      var duration = 0;
      if (type === 'image') {
        var seconds = numberOf(item.duration_sec);
        duration = isFinite(seconds) && seconds !== 0 ? clamp(seconds, 1, 3600) : 10;
      }
      playlist.push({ id: textOf(item.id) || 'item-' + i, type: type, url: url, duration_sec: duration });
    });
    return playlist;
  }

  function idleTimeoutMs(s) {
    var seconds = numberOf(s.idle_timeout_sec);
    if (isUnset(s.idle_timeout_sec) || !isFinite(seconds) || seconds === 0) return 20000;
    return Math.max(0, seconds) * 1000;
  }

  function createIdlePlayer() {
    var picture = byId('idle-image');
    var playlist = [];
    var index = 0;
    var active = false;
    var activeVideo = byId('idle-video');
    var standby = null; // { video, index, identity }
    var change = null; // { video, token, details, keepFrame, timers }
    var changeToken = 0;
    var latch = null; // identity of the video playing visibly
    var videoLayerShown = false;
    var failures = 0;
    var retryBlockedUntil = 0;
    var cycleSerial = 0;
    var videoList = [];
    var idleTimer = 0;
    var pictureTimer = 0;
    var pictureShown = false;
    var pictureIdentity = '';
    var poster = null;
    var timers = [];

    function later(run, ms) {
      var id = setTimeout(function () {
        timers = timers.filter(function (t) { return t !== id; });
        run();
      }, ms);
      timers.push(id);
      return id;
    }

    function clearTimers() {
      timers.forEach(clearTimeout);
      timers = [];
    }

    function settingsNow() {
      return settings;
    }

    function updateLayers() {
      stage.classList.toggle('video-on', videoLayerShown);
      stage.classList.toggle('media-on', videoLayerShown || pictureShown);
    }

    function showVideoLayer() {
      videoLayerShown = true;
      updateLayers();
    }

    function hideVideoLayer() {
      videoLayerShown = false;
      updateLayers();
    }

    function report(event, details) {
      clientLog(event, details);
    }

    function soundOn() {
      return settingsNow().idle_video_sound === true;
    }

    function applySound(video) {
      var audible = soundOn() && video.dataset.role !== 'standby';
      video.muted = !audible;
      video.defaultMuted = !audible;
      video.volume = audible ? 1.0 : 0;
    }

    // The media URL with a fresh "sl_cycle", so no clip ever reuses a cached, ended element.
    function freshURL(url) {
      var value = Date.now() + '_' + (++cycleSerial);
      try {
        var parsed = new URL(url, window.location.href);
        parsed.searchParams.set('sl_cycle', value);
        if (parsed.origin === window.location.origin) return parsed.pathname + parsed.search + parsed.hash;
        return parsed.href;
      } catch (e) {
        var hashAt = url.indexOf('#');
        var base = hashAt < 0 ? url : url.slice(0, hashAt);
        var hash = hashAt < 0 ? '' : url.slice(hashAt);
        return base + (base.indexOf('?') < 0 ? '?' : '&') + 'sl_cycle=' + encodeURIComponent(value) + hash;
      }
    }

    function videoDetails(video) {
      return {
        src: video.dataset.identity || '',
        currentTime: video.currentTime || 0,
        duration: isFinite(video.duration) ? video.duration : 0
      };
    }

    function bindVideo(video) {
      video.addEventListener('playing', function () { onPlaying(video); });
      video.addEventListener('pause', function () {
        if (video === activeVideo && video.hidden) hideVideoLayer();
      });
      video.addEventListener('ended', function () {
        if (video !== activeVideo || video.dataset.destroyed) return;
        report('ended', videoDetails(video));
        if (!change) advance('ended');
      });
      video.addEventListener('error', function () {
        if (video.dataset.destroyed) return;
        var error = video.error;
        report('error', {
          role: video.dataset.role || '',
          code: error ? error.code : 0,
          message: error ? textOf(error.message) : '',
          src: video.dataset.identity || ''
        });
        if (video === activeVideo && !change) advance('active_error');
      });
      video.addEventListener('timeupdate', function () {
        if (video === activeVideo) guardNearEnd();
      });
    }

    function createVideo(url, role) {
      var video = document.createElement('video');
      video.className = 'idle-video';
      video.dataset.role = role;
      video.dataset.identity = mediaIdentity(url);
      video.preload = 'auto';
      video.playsInline = true;
      video.setAttribute('playsinline', '');
      video.setAttribute('webkit-playsinline', '');
      video.loop = false;
      video.controls = false;
      video.disablePictureInPicture = true;
      applySound(video);
      bindVideo(video);
      stage.insertBefore(video, stage.firstChild);
      video.src = freshURL(url);
      video.load();
      return video;
    }

    // Frees the decoder: pause, drop the source, detach.
    function destroyVideo(video) {
      if (!video || video.dataset.destroyed) return;
      video.dataset.destroyed = '1';
      quietly(function () { return video.pause(); });
      video.removeAttribute('src');
      quietly(function () { return video.load(); });
      if (video.parentNode) video.parentNode.removeChild(video);
    }

    // Plays; resolves to the refusal, or null when playback was accepted.
    function tryPlay(video) {
      var started;
      try {
        started = video.play();
      } catch (e) {
        return Promise.resolve(e);
      }
      if (!started || typeof started.then !== 'function') return Promise.resolve(null);
      return started.then(function () { return null; }, function (e) { return e || new Error('play_failed'); });
    }

    // ---- poster: the last frame, covering the change from one element to the next

    function capturePoster() {
      var video = activeVideo;
      if (!video || !video.videoWidth || !video.videoHeight) return;
      if (!poster) {
        poster = element('canvas', 'idle-poster');
        poster.hidden = true;
        stage.appendChild(poster);
      }
      var width = stage.clientWidth || 1280;
      var height = stage.clientHeight || 720;
      poster.width = width;
      poster.height = height;
      var context = poster.getContext('2d');
      if (!context) return;
      var scale = Math.max(width / video.videoWidth, height / video.videoHeight);
      var drawWidth = video.videoWidth * scale;
      var drawHeight = video.videoHeight * scale;
      context.fillStyle = '#000000';
      context.fillRect(0, 0, width, height);
      try {
        context.drawImage(video, (width - drawWidth) / 2, (height - drawHeight) / 2, drawWidth, drawHeight);
      } catch (e) {
        return;
      }
      poster.hidden = false;
    }

    function hidePoster() {
      if (poster) poster.hidden = true;
    }

    // ---- pictures

    function stopPicture() {
      clearTimeout(pictureTimer);
      pictureTimer = 0;
      picture.hidden = true;
      pictureShown = false;
      updateLayers();
    }

    picture.addEventListener('error', function () {
      if (!pictureShown) return;
      report('image_error', { src: pictureIdentity });
      stopPicture();
      pictureTimer = setTimeout(function () { advance('image_error'); }, IMAGE_ERROR_SKIP_MS);
    });

    function showPicture(item) {
      stopVideo();
      clearTimeout(pictureTimer);
      var identity = mediaIdentity(item.url);
      if (pictureIdentity !== identity || !picture.getAttribute('src')) {
        pictureIdentity = identity;
        picture.src = item.url;
      }
      picture.hidden = false;
      pictureShown = true;
      updateLayers();
      pictureTimer = setTimeout(function () {
        stopPicture();
        advance('image_complete');
      }, item.duration_sec * 1000);
    }

    // ---- video changes

    function endChange() {
      if (change) change.timers.forEach(clearTimeout);
      change = null;
    }

    function changeLater(run, ms) {
      var id = setTimeout(run, ms);
      if (change) change.timers.push(id);
    }

    function beginTransition(position, reason, keepFrame) {
      if (!videoList.length) return false;
      if (position < 0 || position >= videoList.length) position = 0;
      if (change) return true;
      if (keepFrame) capturePoster();
      var url = videoList[position];
      var identity = mediaIdentity(url);
      var video;
      var prepared = false;
      if (standby && standby.index === index && standby.identity === identity) {
        video = standby.video;
        prepared = true;
        standby = null;
      } else {
        if (standby) destroyVideo(standby.video);
        standby = null;
        video = createVideo(url, 'loading');
      }
      var token = ++changeToken;
      var details = { reason: reason, index: index, src: identity };
      change = { video: video, token: token, details: details, keepFrame: keepFrame, timers: [] };
      video.dataset.role = 'loading';
      video.classList.remove('active');
      applySound(video);

      var failed = false;
      function fail(error) {
        if (failed || !change || change.token !== token) return;
        failed = true;
        hardFailure(video, details, keepFrame, error);
      }
      changeLater(function () { fail(new Error('video_start_timeout')); }, VIDEO_START_TIMEOUT_MS);
      report('deck_swap_start', { reason: reason, index: index, src: identity, prepared: prepared });

      var attempted = false;
      function attempt() {
        if (attempted || !change || change.token !== token) return;
        attempted = true;
        tryPlay(video).then(function (refusal) {
          if (!refusal || !change || change.token !== token) return;
          // A web view may refuse sound without a gesture: try once more, muted.
          changeLater(function () {
            if (!change || change.token !== token) return;
            video.muted = true;
            video.defaultMuted = true;
            video.volume = 0;
            tryPlay(video).then(function (second) {
              if (second) fail(second);
            });
          }, MUTED_RETRY_MS);
        });
      }
      if (video.readyState >= HAVE_CURRENT_DATA) {
        attempt();
      } else {
        video.addEventListener('loadeddata', attempt);
        video.addEventListener('canplay', attempt);
        changeLater(attempt, PLAY_FALLBACK_MS);
      }
      return true;
    }

    function finishTransition(video) {
      var details = change.details;
      endChange();
      applySound(video);
      var previous = activeVideo;
      if (previous && previous !== video) {
        previous.removeAttribute('id');
        previous.hidden = true;
        previous.classList.remove('active');
        quietly(function () { return previous.pause(); });
        setTimeout(function () { destroyVideo(previous); }, RETIRE_MS);
      }
      video.dataset.role = 'active';
      video.id = 'idle-video';
      video.hidden = false;
      video.classList.add('active');
      activeVideo = video;
      if (standby && standby.video === video) standby = null;
      failures = 0;
      showVideoLayer();
      latch = video.dataset.identity;
      hidePoster();
      report('deck_swap_ok', details);
      later(prepareNext, PREPARE_AFTER_START_MS);
    }

    function hardFailure(video, details, keepFrame, error) {
      endChange();
      destroyVideo(video);
      var failure = { reason: details.reason, index: details.index, error: textOf(error && error.message) || 'play_failed', src: details.src };
      report('deck_swap_failed', failure);
      if (!keepFrame) hideVideoLayer();
      backOff(failure, keepFrame);
    }

    function backOff(failure, keepFrame) {
      failures += 1;
      var wait = failures <= BACKOFF_MS.length ? BACKOFF_MS[failures - 1] : COOLDOWN_MS;
      if (failures > BACKOFF_MS.length) {
        latch = null;
        hideVideoLayer();
        hidePoster();
        var cooldown = { failures: failures, retry_after_ms: COOLDOWN_MS };
        Object.keys(failure).forEach(function (key) { cooldown[key] = failure[key]; });
        report('video_retry_cooldown', cooldown);
      }
      retryBlockedUntil = Date.now() + wait;
      later(function () {
        if (Date.now() < retryBlockedUntil) return;
        if (failures > BACKOFF_MS.length) failures = 0;
        if (active && videoList.length) beginTransition(0, 'retry_after_failure', keepFrame);
      }, wait);
    }

    function onPlaying(video) {
      if (video.dataset.destroyed) return;
      if (change && change.video === video) finishTransition(video);
      if (video !== activeVideo) return;
      showVideoLayer();
      latch = video.dataset.identity;
      hidePoster();
      prepareNext();
      report('playing', videoDetails(video));
    }

    // The next playlist item, when it is a video, loads hidden and muted beside the active one.
    function prepareNext() {
      if (!active || !latch || change || !playlist.length) return;
      var nextIndex = (index + 1) % playlist.length;
      var next = playlist[nextIndex];
      if (!next || next.type !== 'video') return;
      var identity = mediaIdentity(next.url);
      if (standby && standby.identity === identity) {
        standby.index = nextIndex;
        return;
      }
      if (standby) destroyVideo(standby.video);
      standby = { video: createVideo(next.url, 'standby'), index: nextIndex, identity: identity };
      report('playlist_video_prepared', { playlist_index: nextIndex, src: identity });
    }

    function guardNearEnd() {
      var video = activeVideo;
      if (!latch || !video || !videoLayerShown || video.hidden) return;
      var duration = video.duration;
      if (!isFinite(duration) || duration <= 0) return;
      var remaining = duration - video.currentTime;
      if (remaining > 0 && remaining <= 1.0) capturePoster();
      if (remaining > 0 && remaining <= 4.0) prepareNext();
      if (remaining <= 0.45 && !change) advance('near_end_watchdog');
    }

    setInterval(guardNearEnd, 100);

    function advance(reason) {
      if (!active || !playlist.length) return;
      var current = playlist[index];
      var nextIndex = (index + 1) % playlist.length;
      var next = playlist[nextIndex];
      if (current && current.type === 'video' && next.type === 'video' && latch) {
        capturePoster();
        index = nextIndex;
        videoList = [next.url];
        var identity = mediaIdentity(next.url);
        if (standby && standby.identity !== identity) {
          destroyVideo(standby.video);
          standby = null;
        }
        if (activeVideo) {
          destroyVideo(activeVideo);
          activeVideo = null;
        }
        var ready = !!standby && standby.video.readyState >= HAVE_CURRENT_DATA;
        report('playlist_video_handoff', {
          reason: reason || 'playlist_video_next',
          playlist_index: index,
          prepared: !!standby,
          src: identity
        });
        if (ready) {
          beginTransition(0, reason, true);
        } else {
          later(function () { beginTransition(0, reason, true); }, HANDOFF_DELAY_MS);
        }
        return;
      }
      index = nextIndex;
      playItem(index);
    }

    function playItem(position) {
      var item = playlist[position];
      if (!item) return;
      if (item.type === 'image') {
        showPicture(item);
        return;
      }
      stopPicture();
      videoList = [item.url];
      stopVideo();
      beginTransition(0, 'idle_start', false);
    }

    function stopVideo() {
      changeToken++;
      clearTimers();
      var pending = change ? change.video : null;
      endChange();
      if (standby) destroyVideo(standby.video);
      standby = null;
      if (pending && pending !== activeVideo) destroyVideo(pending);
      latch = null;
      hideVideoLayer();
      hidePoster();
      if (activeVideo) {
        quietly(function () { return activeVideo.pause(); });
        activeVideo.hidden = true;
      }
    }

    function stop() {
      clearTimeout(idleTimer);
      idleTimer = 0;
      active = false;
      stopPicture();
      stopVideo();
    }

    // No media at all: the decoder and the picture are freed too.
    function clearAll() {
      stop();
      playlist = [];
      index = 0;
      if (activeVideo) {
        activeVideo.removeAttribute('src');
        quietly(function () { return activeVideo.load(); });
      }
      picture.removeAttribute('src');
      pictureIdentity = '';
    }

    function startIdleTimer() {
      clearTimeout(idleTimer);
      active = false;
      playlist = buildPlaylist(settingsNow());
      stopPicture();
      stopVideo();
      var timeout = idleTimeoutMs(settingsNow());
      if (!playlist.length || timeout === 0) return;
      idleTimer = setTimeout(function () {
        playlist = buildPlaylist(settingsNow());
        if (!playlist.length) {
          clearAll();
          return;
        }
        if (index < 0 || index >= playlist.length) index = 0;
        active = true;
        playItem(index);
      }, timeout);
    }

    function held() {
      return !!latch || pictureShown;
    }

    function snapshot() {
      var playing = !!activeVideo && videoLayerShown && !activeVideo.paused;
      return {
        videoPlaying: !!latch || playing,
        pictureShown: pictureShown,
        videoIdentity: latch || (activeVideo ? activeVideo.dataset.identity || '' : ''),
        pictureIdentity: pictureIdentity,
        wasActive: active
      };
    }

    // A settings load: keep what is on screen when the new playlist still holds it.
    function updateForSettings(before, videoChanged) {
      var list = buildPlaylist(settingsNow());
      if (!list.length) {
        clearAll();
        return { stopped: true, moved: false };
      }
      playlist = list;
      var onScreen = before.pictureShown || before.videoPlaying;
      if (onScreen) {
        var identity = before.pictureShown ? before.pictureIdentity : before.videoIdentity;
        var position = -1;
        list.forEach(function (item, i) {
          if (position < 0 && mediaIdentity(item.url) === identity) position = i;
        });
        active = true;
        if (position < 0) {
          index = 0;
          playItem(0);
          return { stopped: false, moved: true };
        }
        index = position;
        var item = list[position];
        if (item.type !== (before.pictureShown ? 'image' : 'video')) {
          playItem(position);
          return { stopped: false, moved: true };
        }
        if (item.type === 'video') {
          videoList = [item.url];
          if (videoChanged && activeVideo) applySound(activeVideo);
        }
        return { stopped: false, moved: false };
      }
      index = Math.min(index, list.length - 1);
      active = false;
      stopPicture();
      stopVideo();
      return { stopped: before.wasActive, moved: false };
    }

    bindVideo(activeVideo);

    return {
      startIdleTimer: startIdleTimer,
      stop: stop,
      held: held,
      snapshot: snapshot,
      updateForSettings: updateForSettings,
      resetFailures: function () { failures = 0; }
    };
  }

  var player = createIdlePlayer();
